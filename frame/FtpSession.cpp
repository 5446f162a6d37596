#include "FtpSession.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "AsciiName.h"
#include "SessionError.h"
#include "UniqueFd.h"

namespace ftp {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The longest an upload whose last bytes are on their way waits before it
// looks again whether the frame has acknowledged them.
constexpr milliseconds kDrainStep{5};
// Connections that may queue on the data port before the session takes
// them: a stray one from another host must not shut the frame's out.
constexpr int kDataBacklog = 8;
// One read from a socket or the kernel file.
constexpr std::size_t kPiece = std::size_t{64} * 1024;
// A transfer whose socket keeps up (the last read filled the buffer, the
// last send took all it was offered) goes straight on to the next read or
// send; it looks at the control connection and the program's end at least
// this often all the same.
constexpr milliseconds kLookStep{1};

// A listing line's blanks; a carriage return of a server's line end too.
std::string_view Trimmed(std::string_view s) { return names::Trim(s, " \t\r"); }

std::string_view WithoutFolder(std::string_view s) {
  const auto slash = s.find_last_of("/\\");
  if (slash != std::string_view::npos) s.remove_prefix(slash + 1);
  return s;
}

timespec Until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
  if (left.count() <= 0) return {0, 0};
  return {static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
}

// A frame takes an orderly end of an upload for the end of the file, and
// would keep a part as the whole kernel. So the orderly end of the data, a
// FIN, goes out only once the frame has acknowledged the last byte of the
// kernel, before the frame confirms; any other end is a reset. The reset
// is armed from the moment the connection is taken, so that the kernel
// resets it too when the process dies in any way (a fatal signal, an
// abort, an out-of-memory kill) before the last byte is acknowledged;
// after the FIN, a close before the confirmation still resets what is left
// of the connection. Only the confirmed close disarms it.
void ArmReset(int fd) {
  const linger abortive{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

class CDataConnection {
 public:
  explicit CDataConnection(int fd) : m_fd(fd) {}
  ~CDataConnection() {
    if (m_fd >= 0) ::close(m_fd);
  }
  CDataConnection(const CDataConnection&) = delete;
  CDataConnection& operator=(const CDataConnection&) = delete;
  int Fd() const { return m_fd; }
  // An orderly end, once the transfer is confirmed: some servers send the
  // reply that ends a transfer only when this end has closed too.
  void CloseConfirmed() {
    const linger orderly{0, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &orderly, sizeof orderly);
    ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd;
};

// Bytes handed to the socket that the peer has not acknowledged yet; -1
// when the socket cannot tell.
long Unacknowledged(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

bool SocketFailed(int fd) {
  int error = 0;
  socklen_t len = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0;
}

// Watches a transfer for moving too little: at least kSlowestTransfer a
// second, measured over each stretch of the stall wait.
class CStallWatch {
 public:
  explicit CStallWatch(milliseconds stall)
      : m_stall(stall),
        m_enough(static_cast<std::size_t>(kSlowestTransfer * static_cast<std::size_t>(stall.count()) / 1000)),
        m_start(Clock::now()) {}
  void Moved(std::size_t total) {
    if (total >= m_base + std::max<std::size_t>(m_enough, 1)) {
      m_base = total;
      m_start = Clock::now();
    }
  }
  Clock::time_point Deadline() const { return m_start + m_stall; }
  bool Stalled() const { return Clock::now() >= Deadline(); }

 private:
  milliseconds m_stall;
  std::size_t m_enough;
  std::size_t m_base = 0;
  Clock::time_point m_start;
};

// The size in a 213 reply to SIZE, as RFC 3659 writes it ("213 1474560"),
// read leniently: blanks around it, a leading plus or zeros, and a reply of
// several lines whose one number is the size. Nothing when no line, or
// more than one, holds a number alone.
std::optional<std::size_t> ToldSize(const Reply& reply) {
  std::optional<std::size_t> told;
  std::string_view text(reply.text);
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (line.size() >= 4 && line.substr(0, 3) == "213" && (line[3] == ' ' || line[3] == '-')) line.remove_prefix(4);
    line = Trimmed(line);
    if (!line.empty() && line.front() == '+') line.remove_prefix(1);
    std::size_t n = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), n);
    if (line.empty() || error != std::errc{} || end != line.data() + line.size()) continue;
    if (told && *told != n) return std::nullopt;
    told = n;
  }
  return told;
}

bool FileSize(int fd, std::size_t* size) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return false;
  *size = static_cast<std::size_t>(st.st_size);
  return true;
}

}  // namespace

bool ListingNames(std::string_view line, std::string_view wanted) {
  line = Trimmed(line);
  if (names::SameName(WithoutFolder(line), wanted)) return true;
  const auto blank = line.find_last_of(" \t");
  return blank != std::string_view::npos && names::SameName(WithoutFolder(line.substr(blank + 1)), wanted);
}

CFtpSession::CFtpSession(const Settings& settings) : m_settings(settings) {
  m_control = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (m_control < 0) throw CSessionError();
}

CFtpSession::~CFtpSession() {
  SayGoodbye();
  ::close(m_control);
}

// A deadline that has passed still gets one look at the sockets: what is
// ready by then counts, however late the thread came to look. Only what
// the caller waits for, still not ready at the deadline, has timed out.
CFtpSession::Woke CFtpSession::PollOnce(int extraFd, short extraEvents, Clock::time_point deadline) {
  pollfd p[3];
  nfds_t n = 0;
  const nfds_t control = m_controlClosed ? 3 : n;
  if (!m_controlClosed) p[n++] = {m_control, POLLIN, 0};
  const nfds_t end = m_settings.endFd >= 0 ? n : 3;
  if (m_settings.endFd >= 0) p[n++] = {m_settings.endFd, POLLIN, 0};
  const nfds_t extra = extraFd >= 0 ? n : 3;
  if (extraFd >= 0) p[n++] = {extraFd, extraEvents, 0};
  const timespec limit = Until(deadline);
  const int ready = ::ppoll(p, n, &limit, nullptr);
  if (ready < 0) return errno == EINTR ? Woke::Nothing : Woke::Failed;
  if (end < n && p[end].revents != 0) {
    m_ended = true;
    return Woke::Failed;
  }
  if (control < n && p[control].revents != 0 && !ReadControl()) m_controlClosed = true;
  if (extra < n && p[extra].revents != 0) return Woke::Extra;
  return Clock::now() >= deadline ? Woke::TimedOut : Woke::Nothing;
}

// Takes one piece of what the control connection holds; false once the
// frame has closed it or it failed. One piece a look, so that a frame that
// floods the connection is read no faster than its replies are taken, and
// every wait still comes round to its deadline.
bool CFtpSession::ReadControl() {
  char buffer[4096];
  while (true) {
    const ssize_t got = ::recv(m_control, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      m_replies.Feed(std::string_view(buffer, static_cast<std::size_t>(got)));
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) m_frameClosed = true;
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// The reply due by `deadline`, after any number of marks where `marks`
// lets them come first. Marks never move the deadline: a frame that keeps
// talking without giving the answer due has stopped answering.
std::optional<Reply> CFtpSession::AwaitReply(Clock::time_point deadline, Marks marks) {
  const auto taken = [&]() -> std::optional<Reply> {
    while (auto reply = m_replies.Next()) {
      if (marks == Marks::Answer || !reply->Preliminary()) return reply;
    }
    return std::nullopt;
  };
  while (true) {
    if (auto reply = taken()) return reply;
    // A frame that sent no FTP, or broke off, is not asked anything more.
    if (m_replies.Broken() || m_controlClosed) {
      m_silent = true;
      return std::nullopt;
    }
    const Woke woke = PollOnce(-1, 0, deadline);
    if (woke == Woke::Failed) return std::nullopt;
    if (woke == Woke::TimedOut) {
      if (auto reply = taken()) return reply;
      m_silent = true;
      return std::nullopt;
    }
  }
}

// The frame's greeting: service ready.
constexpr int kGreetingCode = 220;

bool CFtpSession::Send(const std::string& command, Clock::time_point deadline) {
  // A frame that has stopped answering is asked nothing more.
  if (m_silent || m_ended || m_controlClosed) return false;
  // A name is sent as it stands; one that would end the command early
  // would send a command of its own.
  if (command.find_first_of("\r\n") != std::string::npos) return false;
  // Whatever the frame said before this command was asked for nothing (a
  // second greeting, a second confirmation): it must not pass for this
  // command's answer.
  if (!ReadControl()) {
    m_controlClosed = true;
    return false;
  }
  while (m_replies.Next()) {
  }
  if (m_replies.Broken()) {
    m_silent = true;
    return false;
  }
  const std::string line = command + "\r\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t sent = ::send(m_control, line.data() + done, line.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    const Woke woke = PollOnce(m_control, POLLOUT, deadline);
    if (woke == Woke::Failed || woke == Woke::TimedOut) return false;
  }
  return true;
}

// One wait for the whole exchange: the command on its way and its reply.
std::optional<Reply> CFtpSession::Command(const std::string& command) {
  const auto due = Clock::now() + m_settings.limits.reply;
  if (!Send(command, due)) return std::nullopt;
  std::optional<Reply> reply = AwaitReply(due, Marks::Answer);
  // A greeting answers no command that this client sends: one more that
  // comes only once the command is on its way is skipped too, within the
  // same wait.
  while (reply && reply->code == kGreetingCode) reply = AwaitReply(due, Marks::Answer);
  return reply;
}

bool CFtpSession::Connect(const char* address) {
  // Linux takes a connect to 0.0.0.0 to this machine; it is no frame's
  // address, and the kernel on this PC is not the one to replace.
  if (::inet_pton(AF_INET, address, &m_frame) != 1 || m_frame.s_addr == htonl(INADDR_ANY)) return false;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(kFtpPort);
  sin.sin_addr = m_frame;
  // One attempt, which must complete within the connect deadline.
  const auto deadline = Clock::now() + m_settings.limits.connect;
  const bool pending = ::connect(m_control, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0;
  const int error = errno;
  if (m_settings.afterConnect) m_settings.afterConnect();
  if (pending) {
    if (error != EINPROGRESS) return false;
    Woke woke = Woke::Nothing;
    m_controlClosed = true;  // nothing to read before the handshake
    do {
      woke = PollOnce(m_control, POLLOUT, deadline);
    } while (woke == Woke::Nothing);
    m_controlClosed = false;
    if (woke != Woke::Extra || SocketFailed(m_control)) {
      m_controlClosed = true;
      return false;
    }
  }
  // The greeting, after any number of "come back later" marks, within one
  // reply wait.
  std::optional<Reply> reply = AwaitReply(Clock::now() + m_settings.limits.reply, Marks::Skip);
  if (!reply || reply->code != kGreetingCode) return false;
  reply = Command("USER anonymous");
  if (reply && reply->Intermediate()) reply = Command(std::string("PASS ") + kAnonymousPassword);
  return reply && reply->Completed();
}

int CFtpSession::Listen() {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(m_control, reinterpret_cast<sockaddr*>(&local), &len) != 0) return -1;
  // The data port sits on the address the frame already reaches us at.
  local.sin_port = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  len = sizeof local;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(fd, kDataBacklog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The frame's connection to the data port. Anyone who can reach this PC
// can connect there first; only the frame may deliver a listing or take
// the kernel, so any other connection is closed and the wait goes on. A
// final reply that comes instead ends the wait and is handed back.
int CFtpSession::AcceptFromFrame(int listener, std::optional<Reply>& early) {
  const auto deadline = Clock::now() + m_settings.limits.connectBack;
  while (true) {
    while (auto reply = m_replies.Next()) {
      if (reply->Preliminary()) continue;  // the mark that the transfer begins
      early = std::move(reply);
      return -1;
    }
    if (m_replies.Broken() || m_controlClosed) {
      m_silent = true;
      return -1;
    }
    const Woke woke = PollOnce(listener, POLLIN, deadline);
    if (woke == Woke::Failed) return -1;
    if (woke == Woke::TimedOut) {
      m_silent = true;
      return -1;
    }
    if (woke != Woke::Extra) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    ArmReset(fd);
    if (peer.sin_family == AF_INET && peer.sin_addr.s_addr == m_frame.s_addr) return fd;
    const CDataConnection stray(fd);
  }
}

int CFtpSession::OpenTransfer(const std::string& command, std::optional<Reply>& refusal) {
  const CFd listener(Listen());
  if (listener.Get() < 0) return -1;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return -1;
  const auto a = reinterpret_cast<const unsigned char*>(&local.sin_addr);
  const auto p = reinterpret_cast<const unsigned char*>(&local.sin_port);
  // Plain PORT, which every frame speaks.
  const std::string port = "PORT " + std::to_string(a[0]) + "," + std::to_string(a[1]) + "," +
                           std::to_string(a[2]) + "," + std::to_string(a[3]) + "," + std::to_string(p[0]) +
                           "," + std::to_string(p[1]);
  const auto reply = Command(port);
  if (!reply || !reply->Completed()) return -1;
  if (!Send(command, Clock::now() + m_settings.limits.reply)) return -1;
  return AcceptFromFrame(listener.Get(), refusal);
}

template <typename Take, typename Whole>
bool CFtpSession::Receive(int data, std::optional<Reply>& final, Take take, Whole whole) {
  CStallWatch watch(m_settings.limits.stall);
  std::vector<char> buffer(kPiece);
  std::size_t total = 0;
  bool more = false;  // the last read filled the buffer: more is probably queued
  Clock::time_point looked{};
  while (true) {
    // The final reply may come before the last of the data, and is kept;
    // a refusal ends the transfer. Marks, and anything after the final
    // reply, answer nothing, and are taken so that none piles up.
    while (auto reply = m_replies.Next()) {
      if (reply->Preliminary() || final) continue;
      const bool completed = reply->Completed();
      final = std::move(reply);
      if (!completed) return false;
    }
    if (m_replies.Broken()) {
      m_silent = true;
      return false;
    }
    // Every byte that was due came, and the frame confirmed them: whether
    // it has closed its side too changes nothing.
    if (final && whole()) return true;
    bool readable = more && Clock::now() - looked < kLookStep;
    if (!readable) {
      const Woke woke = PollOnce(data, POLLIN, watch.Deadline());
      looked = Clock::now();
      if (woke == Woke::Failed) return false;
      readable = woke == Woke::Extra;
    }
    more = false;
    if (readable) {
      const ssize_t got = ::recv(data, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got == 0) return true;
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      if (got > 0) {
        total += static_cast<std::size_t>(got);
        if (!take(buffer.data(), static_cast<std::size_t>(got))) return false;
        watch.Moved(total);
        more = static_cast<std::size_t>(got) == buffer.size();
      }
    }
    if (watch.Stalled()) {
      m_silent = true;
      return false;
    }
  }
}

// The reply that ends a transfer, after any late mark that it began.
bool CFtpSession::FinalReply(std::optional<Reply> early, Clock::time_point deadline) {
  if (early && !early->Preliminary()) return early->Completed();
  const auto reply = AwaitReply(deadline, Marks::Skip);
  return reply && reply->Completed();
}

bool CFtpSession::Listing(const std::string& command, const char* name, bool* refused) {
  *refused = false;
  std::optional<Reply> early;
  CDataConnection data(OpenTransfer(command, early));
  if (data.Fd() < 0) {
    *refused = early && early->Refused();
    return false;
  }
  std::string line;
  std::size_t listed = 0;
  bool found = false;
  std::optional<Reply> final;
  const bool received = Receive(data.Fd(), final, [&](const char* bytes, std::size_t n) {
    listed += n;
    if (listed > kMaxListing) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (bytes[i] != '\n') {
        line.push_back(bytes[i]);
        continue;
      }
      found = found || ListingNames(line, name);
      line.clear();
    }
    return true;
  }, [] { return false; });
  if (!received) {
    *refused = final && final->Refused();
    return false;
  }
  data.CloseConfirmed();
  // A last line without its line feed.
  found = found || ListingNames(line, name);
  return FinalReply(std::move(final), Clock::now() + m_settings.limits.reply) && found;
}

bool CFtpSession::Lists(const char* name) {
  bool refused = false;
  if (Listing(std::string("NLST ") + name, name, &refused)) return true;
  if (!refused) return false;
  // Some servers refuse a name listing of one file outright, and list it
  // in long form all the same.
  return Listing(std::string("LIST ") + name, name, &refused);
}

bool CFtpSession::Delete(const char* name) {
  const auto reply = Command(std::string("DELE ") + name);
  return reply && reply->Completed();
}

// Sends the kernel to its last byte and waits until the frame has
// acknowledged every one. A final reply during the upload ends it: the
// frame has stopped taking the kernel before its end.
bool CFtpSession::SendKernel(int data, int fd, std::size_t size, std::optional<Reply>& final,
                             Clock::time_point& replyDue) {
  CStallWatch watch(m_settings.limits.stall);
  std::vector<char> buffer(kPiece);
  std::size_t read = 0;  // of the kernel file
  std::size_t sent = 0;  // handed to the socket
  std::size_t piece = 0, done = 0;
  const auto unsettled = [&] {
    // A reply now can only be a late mark or the frame giving up.
    while (auto reply = m_replies.Next()) {
      if (!reply->Preliminary()) return true;
    }
    return m_replies.Broken() || m_controlClosed;
  };
  const auto acknowledged = [&]() -> long {
    const long queued = Unacknowledged(data);
    if (queued < 0 || static_cast<std::size_t>(queued) > sent) return -1;
    watch.Moved(sent - static_cast<std::size_t>(queued));
    return queued;
  };
  bool room = false;  // the last send took all it was offered
  Clock::time_point looked{}, asked{};
  while (true) {
    if (done == piece) {
      const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(read));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      // A kernel that changes length while it is read is not the kernel.
      if (read + static_cast<std::size_t>(got) > size) return false;
      if (got == 0) {
        if (read != size) return false;
        break;
      }
      read += static_cast<std::size_t>(got);
      piece = static_cast<std::size_t>(got);
      done = 0;
    }
    // Room in the send queue wakes the loop only once much of it is free;
    // what the frame acknowledged meanwhile is looked at every drain step,
    // so that the stall wait runs from the last acknowledgement, not from
    // the look that found it.
    bool writable = room && Clock::now() - looked < kLookStep;
    if (!writable) {
      const Woke woke = PollOnce(data, POLLOUT, std::min(watch.Deadline(), Clock::now() + kDrainStep));
      looked = Clock::now();
      if (woke == Woke::Failed || unsettled()) return false;
      writable = woke == Woke::Extra;
    }
    room = false;
    if (writable) {
      const ssize_t put = ::send(data, buffer.data() + done, piece - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      if (put > 0) {
        room = static_cast<std::size_t>(put) == piece - done;
        done += static_cast<std::size_t>(put);
        sent += static_cast<std::size_t>(put);
      }
    }
    // A stall is only ever found on a fresh count.
    const auto now = Clock::now();
    if (now - asked >= kDrainStep || now >= watch.Deadline()) {
      if (acknowledged() < 0) return false;
      asked = now;
    }
    if (watch.Stalled()) {
      m_silent = true;
      return false;
    }
  }
  // Every byte is on its way; the frame acknowledges the last ones. No
  // event tells when, so the looks come close together at first.
  std::chrono::microseconds step{250};
  // A frame that closed its side sends nothing more: its connection is
  // not looked at for input again, which would be ready at every look.
  bool frameDone = false;
  while (true) {
    const long queued = acknowledged();
    if (queued < 0 || SocketFailed(data)) return false;
    if (queued == 0) break;
    if (watch.Stalled()) {
      m_silent = true;
      return false;
    }
    const Woke woke = PollOnce(frameDone ? -1 : data, POLLIN, std::min(watch.Deadline(), Clock::now() + step));
    step = std::min<std::chrono::microseconds>(2 * step, kDrainStep);
    if (woke == Woke::Failed || unsettled()) return false;
    if (woke == Woke::Extra) {
      char sink[512];
      const ssize_t got = ::recv(data, sink, sizeof sink, MSG_DONTWAIT);
      if (got == 0) frameDone = true;
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    }
  }
  // The end of the file. The frame confirms it by closing its side, or by
  // its final reply: either comes only once it has read to this end. Every
  // byte was acknowledged before; what is left to see is that the frame
  // did not throw them away with a reset.
  if (::shutdown(data, SHUT_WR) != 0) return false;
  replyDue = Clock::now() + m_settings.limits.storeReply;
  // What the frame sent on the upload's connection means nothing; a look
  // at what is queued, no more than a piece of it, tells whether a reset
  // came behind it.
  const auto reset = [data] {
    char sink[512];
    ssize_t got = 0;
    std::size_t drained = 0;
    do {
      got = ::recv(data, sink, sizeof sink, MSG_DONTWAIT);
      drained += got > 0 ? static_cast<std::size_t>(got) : 0;
    } while (got > 0 && drained < kPiece);
    return (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || SocketFailed(data);
  };
  while (true) {
    while (auto reply = m_replies.Next()) {
      if (reply->Preliminary()) continue;
      if (!reply->Completed() || reset()) return false;
      final = std::move(reply);
      return true;
    }
    if (m_replies.Broken() || m_controlClosed) return false;
    const Woke woke = PollOnce(data, POLLIN, replyDue);
    if (woke == Woke::Failed) return false;
    if (woke == Woke::TimedOut) {
      m_silent = true;
      return false;
    }
    if (woke == Woke::Extra) {
      char sink[512];
      const ssize_t got = ::recv(data, sink, sizeof sink, MSG_DONTWAIT);
      if (got == 0) return !SocketFailed(data);
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    }
  }
}

bool CFtpSession::Store(int fd, const char* name) {
  std::size_t size = 0;
  if (!FileSize(fd, &size)) return false;
  const auto type = Command("TYPE I");
  if (!type || !type->Completed()) return false;
  std::optional<Reply> early;
  CDataConnection data(OpenTransfer(std::string("STOR ") + name, early));
  if (data.Fd() < 0) return false;
  std::optional<Reply> final;
  Clock::time_point replyDue{};
  if (!SendKernel(data.Fd(), fd, size, final, replyDue)) return false;
  data.CloseConfirmed();
  // The frame has every byte; its final reply comes once the kernel is on
  // its disk, within one wait from the end of the data, however the frame
  // confirmed it.
  return FinalReply(std::move(final), replyDue);
}

bool CFtpSession::ReadsBack(int fd, const char* name) {
  std::size_t size = 0;
  if (!FileSize(fd, &size)) return false;
  auto reply = Command(std::string("SIZE ") + name);
  // A frame that ended the session right after it confirmed the upload
  // leaves that confirmation standing, as one that refuses the read-back
  // does; it is not logged in to again.
  if (!reply) return m_frameClosed && !m_ended;
  if (reply->Completed()) {
    if (reply->code != 213 || ToldSize(*reply) != size) return false;
  } else if (!reply->Refused()) {
    return false;
  }
  std::optional<Reply> early;
  CDataConnection data(OpenTransfer(std::string("RETR ") + name, early));
  if (data.Fd() < 0) return early && early->Refused();
  std::vector<char> mine(kPiece);
  std::size_t compared = 0;
  std::optional<Reply> final;
  const bool received = Receive(data.Fd(), final, [&](const char* bytes, std::size_t n) {
    while (n > 0) {
      if (compared + n > size) return false;
      const ssize_t got = ::pread(fd, mine.data(), std::min(n, mine.size()), static_cast<off_t>(compared));
      if (got <= 0 || std::memcmp(mine.data(), bytes, static_cast<std::size_t>(got)) != 0) return false;
      compared += static_cast<std::size_t>(got);
      bytes += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }, [&] { return compared == size; });
  if (!received || compared != size) return false;
  data.CloseConfirmed();
  return FinalReply(std::move(final), Clock::now() + m_settings.limits.reply);
}

// The goodbye decides nothing, so it has a short wait of its own. A frame
// that has stopped answering is not asked at all, nor is one the program
// leaves because it must end.
void CFtpSession::SayGoodbye() {
  if (m_silent || m_ended || m_controlClosed) return;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(m_control, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return;
  const auto due = Clock::now() + m_settings.limits.quit;
  if (!Send("QUIT", due)) return;
  AwaitReply(due, Marks::Answer);
}

}  // namespace ftp
