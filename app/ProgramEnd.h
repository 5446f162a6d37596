// The end of the program, however it is asked for: the operator's Cancel at
// a prompt, or SIGTERM, SIGHUP or SIGINT from outside. Every end leaves the
// same way: each event loop under way returns, the step or box under way
// unwinds to the dialog, and main() returns the status.
//
// A signal makes a descriptor readable, and it stays so. The FTP sessions
// and the read of drive A: watch it: they stop at once, and an upload that
// the frame has not confirmed is reset, so that the frame never keeps a
// part of the kernel for the whole.
#pragma once

#include <QObject>
#include <memory>
#include <optional>

class QSocketNotifier;

namespace programend {

// A process ended by a signal says so as a shell does: 128 plus the
// signal's number.
inline constexpr int kSignalStatusBase = 128;
// The operator's Cancel at a prompt, and every end the dialog itself makes.
inline constexpr int kQuitStatus = 0;

class CProgramEnd : public QObject {
 public:
  // Catches SIGTERM, SIGHUP and SIGINT; one instance at a time in a
  // process, since a signal handler knows no instance but the one.
  CProgramEnd();
  ~CProgramEnd() override;
  CProgramEnd(const CProgramEnd&) = delete;
  CProgramEnd& operator=(const CProgramEnd&) = delete;

  // Readable once a signal asked for the end; what the frame operations
  // are handed.
  int Fd() const { return m_read; }
  // Whether the program ends: a signal came, or Quit() was called.
  bool Requested() const;
  // 128 plus the signal that asked for the end; else what Quit() was
  // given; else kQuitStatus.
  int ExitStatus() const;

  // Every event loop of the dialog's thread returns, now and from now on;
  // the program then leaves with `status`, unless a signal came first.
  void Quit(int status);

 private:
  void OnReadable();

  int m_read = -1;
  int m_write = -1;
  std::unique_ptr<QSocketNotifier> m_notifier;
  std::optional<int> m_status;
};

}  // namespace programend
