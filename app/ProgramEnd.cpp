#include "ProgramEnd.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace programend {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

// What the signal handler may touch: a descriptor and a number.
volatile std::sig_atomic_t g_signal = 0;
int g_writeFd = -1;
CProgramEnd* g_instance = nullptr;
bool g_exitHookRegistered = false;

void Tell(int fd) {
  if (fd < 0) return;
  const char byte = 1;
  // A full pipe is readable already; nothing else can fail that matters.
  [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
}

extern "C" void OnSignal(int sig) {
  const int savedErrno = errno;
  if (g_signal == 0) g_signal = sig;
  Tell(g_writeFd);
  errno = savedErrno;
}

}  // namespace

CProgramEnd::CProgramEnd() : m_mainThread(std::this_thread::get_id()) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    m_read = fds[0];
    m_write = fds[1];
  }
  g_writeFd = m_write;
  g_instance = this;
  g_signal = 0;
  // Without a pipe nothing could tell the dialog: the signals keep their
  // default, which ends the process at once.
  if (m_read < 0) return;
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int sig : kSignals) ::sigaction(sig, &action, nullptr);
  if (!g_exitHookRegistered) g_exitHookRegistered = std::atexit(&CProgramEnd::BeforeExit) == 0;
  m_notifier = std::make_unique<QSocketNotifier>(m_read, QSocketNotifier::Read);
  connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { OnReadable(); });
}

CProgramEnd::~CProgramEnd() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (const int sig : kSignals) ::sigaction(sig, &action, nullptr);
  m_notifier.reset();
  g_instance = nullptr;
  g_writeFd = -1;
  if (m_read >= 0) ::close(m_read);
  if (m_write >= 0) ::close(m_write);
}

bool CProgramEnd::Requested() const {
  if (m_read < 0) return g_signal != 0;
  pollfd p{m_read, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

int CProgramEnd::ExitStatus() const {
  return g_signal != 0 ? kSignalStatusBase + g_signal : kDisplayLostStatus;
}

void CProgramEnd::StepBegins(std::thread* worker, bool watchesEnd) {
  m_worker = worker;
  m_workerWatchesEnd = watchesEnd;
}

void CProgramEnd::StepEnds() {
  m_worker = nullptr;
  m_workerWatchesEnd = false;
}

void CProgramEnd::EndProcess() const {
  std::fflush(nullptr);
  std::exit(ExitStatus());
}

void CProgramEnd::OnReadable() {
  // Readable it stays; one look is enough.
  if (m_notifier) m_notifier->setEnabled(false);
  if (m_worker == nullptr) EndProcess();
  // A read of drive A: or of the store may hang on its medium, and stopping
  // it leaves nothing behind; the static objects it uses stay as they are.
  if (!m_workerWatchesEnd) {
    std::fflush(nullptr);
    ::_exit(ExitStatus());
  }
  // A session stops at once: the operation returns, and the dialog's thread
  // ends the process then (CWorkerOperations).
}

void CProgramEnd::BeforeExit() {
  CProgramEnd* self = g_instance;
  if (self == nullptr || self->m_worker == nullptr || std::this_thread::get_id() != self->m_mainThread) return;
  Tell(self->m_write);
  if (!self->m_workerWatchesEnd || !self->m_worker->joinable()) ::_exit(kDisplayLostStatus);
  self->m_worker->join();
  self->StepEnds();
}

}  // namespace programend
