// The frame operations, each on a thread of its own, while the dialog's
// thread goes on handling its events until the operation has returned: the
// windows paint, a screen reader's questions are answered and the desktop
// sees a program that is alive, however long the frame or drive A: takes.
// To the install sequence each call is what it always was: it returns the
// operation's result, or raises the operation's error; once the program
// ends, it raises framework::CEndOfProgram instead.
#pragma once

#include "FrameOperations.h"

namespace programend {
class CProgramEnd;
}

class CWorkerOperations : public CFrameOperations {
 public:
  // Runs `frame`'s operations. With `end`, an operation that returns once
  // the program must end is its last; none starts after it.
  explicit CWorkerOperations(CFrameOperations& frame, programend::CProgramEnd* end = nullptr)
      : m_frame(frame), m_end(end) {}

  bool LookUpAddress() override;
  int CheckKernel() override;
  bool NewKernelReadable() override;
  int DeleteKernel() override;
  int WriteKernel() override;
  int LockFrame() override;
  void UnlockFrame() override;
  std::string FrameAddress() override { return m_frame.FrameAddress(); }

 private:
  template <typename Operation>
  auto Run(Operation operation) -> decltype(operation());
  void ThrowIfEnding() const;

  CFrameOperations& m_frame;
  programend::CProgramEnd* m_end;
};
