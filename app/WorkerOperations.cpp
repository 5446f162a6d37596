#include "WorkerOperations.h"

#include <pthread.h>

#include <QEventLoop>
#include <QMetaObject>
#include <atomic>
#include <csignal>
#include <exception>
#include <stdexcept>
#include <thread>

#include "ProgramEnd.h"

namespace {

// One frame operation at a time in the process: the frame target is one
// record, and the install sequence one run.
std::atomic<bool> g_busy{false};

// The signals that end the program are the dialog's thread's to handle.
void LeaveEndSignalsToTheDialog() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

bool CWorkerOperations::Busy() { return g_busy.load(); }

template <typename Operation>
auto CWorkerOperations::Run(Operation operation, bool watchesEnd) -> decltype(operation()) {
  using Result = decltype(operation());
  if (g_busy.exchange(true)) throw std::logic_error("A frame operation is under way already.");
  struct Idle {
    ~Idle() { g_busy.store(false); }
  } idle;
  Result result{};
  std::exception_ptr error;
  std::atomic<bool> done{false};
  QEventLoop loop;
  std::thread worker([&] {
    LeaveEndSignalsToTheDialog();
    try {
      result = operation();
    } catch (...) {
      error = std::current_exception();
    }
    done.store(true);
    QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
  });
  if (m_end != nullptr) m_end->StepBegins(&worker, watchesEnd);
  while (!done.load()) loop.exec();
  worker.join();
  if (m_end != nullptr) {
    m_end->StepEnds();
    if (m_end->Requested()) m_end->EndProcess();
  }
  if (error) std::rethrow_exception(error);
  return result;
}

bool CWorkerOperations::LookUpAddress() {
  return Run([this] { return m_frame.LookUpAddress(); }, false);
}
int CWorkerOperations::CheckKernel() {
  return Run([this] { return m_frame.CheckKernel(); }, true);
}
bool CWorkerOperations::NewKernelReadable() {
  return Run([this] { return m_frame.NewKernelReadable(); }, false);
}
int CWorkerOperations::DeleteKernel() {
  return Run([this] { return m_frame.DeleteKernel(); }, true);
}
int CWorkerOperations::WriteKernel() {
  return Run([this] { return m_frame.WriteKernel(); }, true);
}
int CWorkerOperations::LockFrame() {
  return Run([this] { return m_frame.LockFrame(); }, false);
}
void CWorkerOperations::UnlockFrame() {
  Run(
      [this] {
        m_frame.UnlockFrame();
        return true;
      },
      false);
}
