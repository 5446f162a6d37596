#include "MediumChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

namespace mediumchild {
namespace {

// Children that ended, or were killed, before anyone waited for them. They
// are the process's own, however many frame targets there are: each look
// reaps those that have ended since, without waiting, so that a medium that
// comes back leaves no zombie behind for the rest of the run.
std::mutex g_unreapedLock;
std::vector<pid_t> g_unreaped;

void ReapEnded() {
  const std::lock_guard<std::mutex> hold(g_unreapedLock);
  std::erase_if(g_unreaped, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

void LeaveUnreaped(pid_t pid) {
  {
    const std::lock_guard<std::mutex> hold(g_unreapedLock);
    g_unreaped.push_back(pid);
  }
  ReapEnded();
}

void CloseFrom(unsigned first, unsigned last) {
  if (first > last) return;
  if (::close_range(first, last, 0) == 0) return;
  rlimit limit{};
  const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         ? limit.rlim_cur
                         : rlim_t{1} << 20;
  for (rlim_t fd = first; fd <= last && fd < top; ++fd) ::close(static_cast<int>(fd));
}

// Every descriptor but `a` and `b` (-1 for none) goes: the child holds no
// terminal, socket or pipe of the program's, so that a child left waiting
// on a medium keeps nothing of the program's open after it has ended.
void KeepOnly(int a, int b) {
  if (a > b) std::swap(a, b);
  unsigned next = 0;
  for (const int keep : {a, b}) {
    if (keep < 0) continue;
    const auto fd = static_cast<unsigned>(keep);
    if (fd > next) CloseFrom(next, fd - 1);
    next = fd + 1;
  }
  CloseFrom(next, UINT_MAX);
}

}  // namespace

CMediumChild::CMediumChild(const Work& work, int keep) {
  ReapEnded();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    // Should the program be killed outright, a child still at work goes
    // with it; one held by the medium goes once the medium lets it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
    KeepOnly(report[1], keep);
    work(report[1]);
    // The answer is whole now, whatever the end of the child waits for: its
    // exit closes what it opened on the medium.
    ::close(report[1]);
    ::_exit(0);
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return;
  }
  m_pid = pid;
  m_report = report[0];
}

CMediumChild::~CMediumChild() {
  if (m_report >= 0) {
    ::kill(m_pid, SIGKILL);
    ::close(m_report);
  }
  if (m_pid > 0) LeaveUnreaped(m_pid);
}

void CMediumChild::ReadReport() {
  char buffer[4096];
  const ssize_t n = ::read(m_report, buffer, sizeof buffer);
  if (n > 0) {
    m_answer.append(buffer, static_cast<std::size_t>(n));
    return;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  ::close(m_report);
  m_report = -1;
  // The child has ended, or is ending: its exit may still close a file on
  // the medium, which is not waited for here.
  if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) m_pid = -1;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

Outcome Await(const std::vector<CMediumChild*>& children, std::chrono::steady_clock::time_point deadline,
              int endFd) {
  std::vector<pollfd> fds;
  std::vector<CMediumChild*> waiting;
  while (true) {
    fds.clear();
    waiting.clear();
    for (CMediumChild* child : children) {
      if (child->Answered()) continue;
      fds.push_back({child->m_report, POLLIN, 0});
      waiting.push_back(child);
    }
    if (waiting.empty()) return Outcome::kAnswered;
    if (endFd >= 0) fds.push_back({endFd, POLLIN, 0});
    int timeout = -1;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Outcome::kOutOfTime;
    if (endFd >= 0 && fds.back().revents != 0) return Outcome::kEnded;
    if (ready == 0) return Outcome::kOutOfTime;
    for (std::size_t i = 0; i < waiting.size(); ++i)
      if (fds[i].revents != 0) waiting[i]->ReadReport();
  }
}

}  // namespace mediumchild
