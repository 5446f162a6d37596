// The program told to end from outside while it runs: SIGTERM, SIGHUP or
// SIGINT, or the window system going away. A descriptor becomes readable
// then, and stays so. The FTP sessions watch it: they stop at once, and an
// upload that the frame has not confirmed is reset, so that the frame never
// keeps a part of the kernel for the whole. The dialog's thread watches it
// too and ends the process, once the frame operation under way has
// returned.
#pragma once

#include <QObject>
#include <memory>
#include <thread>

class QSocketNotifier;

namespace programend {

// A process ended by a signal says so as a shell does: 128 plus the
// signal's number.
inline constexpr int kSignalStatusBase = 128;
// The window system's connection is lost: Qt ends the process with this.
inline constexpr int kDisplayLostStatus = 1;

class CProgramEnd : public QObject {
 public:
  // Catches SIGTERM, SIGHUP and SIGINT; one instance at a time in a
  // process, since a signal handler knows no instance but the one.
  CProgramEnd();
  ~CProgramEnd() override;
  CProgramEnd(const CProgramEnd&) = delete;
  CProgramEnd& operator=(const CProgramEnd&) = delete;

  // Readable once the program must end; what FTP sessions are handed.
  int Fd() const { return m_read; }
  bool Requested() const;
  // 128 plus the signal that asked for the end.
  int ExitStatus() const;

  // A frame operation runs on `worker`. Only one that watches Fd() is
  // waited for when the end comes; a local read (the store, drive A:)
  // leaves nothing to undo and is not.
  void StepBegins(std::thread* worker, bool watchesEnd);
  void StepEnds();
  // Ends the process now, with ExitStatus(): the operation under way has
  // returned, or there is none.
  [[noreturn]] void EndProcess() const;

 private:
  void OnReadable();
  // Qt leaves the process with exit(3) when the window system's
  // connection breaks, from under whatever runs: the upload under way is
  // ended first, with its reset.
  static void BeforeExit();

  int m_read = -1;
  int m_write = -1;
  std::unique_ptr<QSocketNotifier> m_notifier;
  std::thread* m_worker = nullptr;
  bool m_workerWatchesEnd = false;
  std::thread::id m_mainThread;
};

}  // namespace programend
