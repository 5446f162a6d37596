#include "WorkerOperations.h"

#include <pthread.h>

#include <QEventLoop>
#include <QMetaObject>
#include <atomic>
#include <csignal>
#include <exception>
#include <thread>

#include "AppFramework.h"
#include "ProgramEnd.h"

namespace {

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

void CWorkerOperations::ThrowIfEnding() const {
  if (m_end != nullptr && m_end->Requested()) throw framework::CEndOfProgram();
}

template <typename Operation>
auto CWorkerOperations::Run(Operation operation) -> decltype(operation()) {
  using Result = decltype(operation());
  ThrowIfEnding();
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
  // Once the program ends no loop waits any more: every operation watches
  // the end's descriptor and returns at once, and is simply joined.
  while (!done.load() && (m_end == nullptr || !m_end->Requested())) loop.exec();
  worker.join();
  ThrowIfEnding();
  if (error) std::rethrow_exception(error);
  return result;
}

bool CWorkerOperations::LookUpAddress() {
  return Run([this] { return m_frame.LookUpAddress(); });
}
int CWorkerOperations::CheckKernel() {
  return Run([this] { return m_frame.CheckKernel(); });
}
bool CWorkerOperations::NewKernelReadable() {
  return Run([this] { return m_frame.NewKernelReadable(); });
}
int CWorkerOperations::DeleteKernel() {
  return Run([this] { return m_frame.DeleteKernel(); });
}
int CWorkerOperations::WriteKernel() {
  return Run([this] { return m_frame.WriteKernel(); });
}
// A bind of a socket name: nothing to wait for, and nothing a thread of
// its own would spare the dialog.
int CWorkerOperations::LockFrame() { return m_frame.LockFrame(); }
void CWorkerOperations::UnlockFrame() { m_frame.UnlockFrame(); }
