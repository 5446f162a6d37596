// The frame target as the install sequence's frame operations. Apart from
// install/FrameOperations.h, so that the sequence never sees the sockets
// that the target's header brings.
#pragma once

#include <string>

#include "FrameOperations.h"
#include "FrameTarget.h"

class CTargetOperations : public CFrameOperations {
 public:
  explicit CTargetOperations(CFrameTarget& target) : m_target(target) {}
  bool LookUpAddress() override { return m_target.LookUpAddress(); }
  int CheckKernel() override { return m_target.CheckKernel(); }
  bool NewKernelReadable() override { return m_target.NewKernelReadable(); }
  int DeleteKernel() override { return m_target.DeleteKernel(); }
  int WriteKernel() override { return m_target.WriteKernel(); }
  int LockFrame() override { return m_target.LockFrame(); }
  void UnlockFrame() override { m_target.UnlockFrame(); }
  std::string FrameAddress() override { return m_target.m_szAddress; }

 private:
  CFrameTarget& m_target;
};
