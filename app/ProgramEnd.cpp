#include "ProgramEnd.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>

namespace programend {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

// What the signal handler may touch: a descriptor and a number.
volatile std::sig_atomic_t g_signal = 0;
int g_writeFd = -1;

extern "C" void OnSignal(int sig) {
  const int savedErrno = errno;
  if (g_signal == 0) g_signal = sig;
  if (g_writeFd >= 0) {
    const char byte = 1;
    // A full pipe is readable already; nothing else can fail that matters.
    [[maybe_unused]] const ssize_t written = ::write(g_writeFd, &byte, 1);
  }
  errno = savedErrno;
}

}  // namespace

CProgramEnd::CProgramEnd() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    m_read = fds[0];
    m_write = fds[1];
  }
  g_writeFd = m_write;
  g_signal = 0;
  // Without a pipe nothing could tell the dialog: the signals keep their
  // default, which ends the process at once.
  if (m_read < 0) return;
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int sig : kSignals) ::sigaction(sig, &action, nullptr);
  m_notifier = std::make_unique<QSocketNotifier>(m_read, QSocketNotifier::Read);
  connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { OnReadable(); });
}

CProgramEnd::~CProgramEnd() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  if (m_read >= 0)
    for (const int sig : kSignals) ::sigaction(sig, &action, nullptr);
  m_notifier.reset();
  g_writeFd = -1;
  if (m_read >= 0) ::close(m_read);
  if (m_write >= 0) ::close(m_write);
}

bool CProgramEnd::Requested() const {
  if (m_status || g_signal != 0) return true;
  if (m_read < 0) return false;
  pollfd p{m_read, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

int CProgramEnd::ExitStatus() const {
  if (g_signal != 0) return kSignalStatusBase + g_signal;
  return m_status.value_or(kQuitStatus);
}

void CProgramEnd::Quit(int status) {
  if (!m_status) m_status = status;
  // Every loop of this thread returns, the nested ones of a box or a step
  // included, and none that starts later waits.
  QCoreApplication::exit(ExitStatus());
}

void CProgramEnd::OnReadable() {
  // Readable it stays; one look is enough.
  if (m_notifier) m_notifier->setEnabled(false);
  Quit(ExitStatus());
}

}  // namespace programend
