#include "BrokenFrame.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "TestSupport.h"

namespace testsupport {
namespace {

constexpr int kPollMs = 50;

// Waits for `fd` to become readable; false once the peer is told to stop.
bool WaitReadable(int fd, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, kPollMs);
    if (r > 0) return true;
    if (r < 0) return false;
  }
  return false;
}

void SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

class Control {
 public:
  Control(int fd, const std::atomic<bool>& stop) : m_fd(fd), m_stop(stop) {}
  void Reply(const std::string& line) { SendAll(m_fd, line + "\r\n"); }
  std::optional<std::string> Command() {
    while (true) {
      const auto eol = m_buffer.find("\r\n");
      if (eol != std::string::npos) {
        std::string line = m_buffer.substr(0, eol);
        m_buffer.erase(0, eol + 2);
        return line;
      }
      if (!WaitReadable(m_fd, m_stop)) return std::nullopt;
      char chunk[512];
      const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Whether the client is still there (it has not closed or reset).
  bool Alive() {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char chunk[512];
    const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) m_buffer.append(chunk, static_cast<std::size_t>(n));
    return n > 0;
  }
  // Says nothing more; returns when the client has gone.
  // The frame's side closed, in order, while it still takes what the
  // client sends: whether the client's next command comes before or after
  // the close reaches it, it meets the same close, never a reset.
  void CloseAndDrain() {
    ::shutdown(m_fd, SHUT_WR);
    Silence();
  }
  void Silence() {
    char chunk[512];
    while (WaitReadable(m_fd, m_stop) && ::recv(m_fd, chunk, sizeof chunk, 0) > 0) {
    }
  }

 private:
  int m_fd;
  const std::atomic<bool>& m_stop;
  std::string m_buffer;
};

std::optional<sockaddr_in> ParsePort(const std::string& arg) {
  unsigned h[4], p[2];
  if (std::sscanf(arg.c_str(), "%u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1]) != 6)
    return std::nullopt;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  const std::uint8_t octets[4] = {static_cast<std::uint8_t>(h[0]), static_cast<std::uint8_t>(h[1]),
                                  static_cast<std::uint8_t>(h[2]), static_cast<std::uint8_t>(h[3])};
  std::memcpy(&sin.sin_addr, octets, 4);
  sin.sin_port = htons(static_cast<std::uint16_t>(p[0] * 256 + p[1]));
  return sin;
}

// A connection to `to` from `from` (port chosen by the system); a receive
// buffer of `rcvbuf` bytes where that is not 0.
int ConnectFrom(const std::string& from, const sockaddr_in& to, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  const auto o = ParseAddress(from);
  std::memcpy(&local.sin_addr, o.b, 4);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `piece` over and over while `more` says so, up to the flood's
// bounds; false once the client has gone.
template <typename More>
bool Flood(int fd, const std::string& piece, More more) {
  std::string block;
  while (block.size() < 64 * 1024) block += piece;
  const auto until = std::chrono::steady_clock::now() + kFloodTime;
  for (std::size_t sent = 0; sent < kFloodBytes && std::chrono::steady_clock::now() < until && more();) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  return true;
}

void ResetAndClose(int fd) {
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

// Fills the way back to the brim, says 226 then, and keeps it full until
// the client leaves or the flood's time is up. With every queue full when
// the 226 goes out, the frame can send after it only as much as the client
// reads after it: `flooded` tells that much.
void KeepFullAfterReply(int data, Control& ctl, const std::atomic<bool>& stop, std::atomic<std::size_t>& flooded) {
  // What the client's side acknowledged: it has read, or holds in its
  // receive queue, that much.
  const auto taken = [data]() -> std::size_t {
    tcp_info info{};
    socklen_t len = sizeof info;
    return ::getsockopt(data, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? static_cast<std::size_t>(info.tcpi_bytes_acked)
                                                                         : 0;
  };
  // A send queue that fills only once the client's receive queue is full
  // too.
  int queue = 32 << 20;
  if (::setsockopt(data, SOL_SOCKET, SO_SNDBUFFORCE, &queue, sizeof queue) != 0)
    ::setsockopt(data, SOL_SOCKET, SO_SNDBUF, &queue, sizeof queue);
  const std::string block(64 * 1024, 'f');
  std::optional<std::size_t> atReply;
  const auto until = std::chrono::steady_clock::now() + kFloodTime;
  while (!stop && std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::send(data, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (n < 0 && !atReply) {
      // Counted from once the 226 is on its way: a frame held up between
      // the two takes nothing the client read meanwhile for read after it.
      ctl.Reply("226 Stored");
      atReply = taken();
    }
    pollfd p{data, POLLOUT, 0};
    if (n < 0 && (::poll(&p, 1, kPollMs) < 0 || (p.revents & (POLLERR | POLLHUP)) != 0)) break;
  }
  if (!atReply) {
    ctl.Reply("226 Stored");
    atReply = taken();
  }
  flooded = taken() - *atReply;
}

}  // namespace

BrokenFrame::BrokenFrame(Fault fault, std::string listing)
    : m_fault(fault),
      m_listing(std::move(listing)),
      m_address(UniqueLoopbackAddress()),
      m_intruderAddress(UniqueLoopbackAddress()) {
  m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(21);
  const auto o = ParseAddress(m_address);
  std::memcpy(&sin.sin_addr, o.b, 4);
  if (::bind(m_listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      ::listen(m_listener, 8) != 0)
    throw std::runtime_error("cannot listen on " + m_address + ":21");
  m_thread = std::thread([this] { Serve(); });
}

BrokenFrame::~BrokenFrame() {
  m_stop = true;
  m_thread.join();
  ::close(m_listener);
}

std::vector<std::string> BrokenFrame::Commands() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_commands;
}

int BrokenFrame::Count(const std::string& prefix) const { return CountPrefix(Commands(), prefix); }

void BrokenFrame::Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_commands.push_back(line);
}

// A frame connects back from its own address, as the client checks.
// A steady reader has a frame's small receive window, so that it
// acknowledges as it reads, not in loopback's 64 KiB steps.
int BrokenFrame::ConnectBack(const sockaddr_in& to) const {
  int rcvbuf = 0;
  if (m_fault == Fault::ReadsSteadily || m_fault == Fault::ReadsSlowly || m_fault == Fault::StallsData ||
      m_fault == Fault::ReadsOnceMore || m_fault == Fault::HalfClosesUpload)
    rcvbuf = 16 * 1024;
  if (m_fault == Fault::ReadsBriskly) rcvbuf = 64 * 1024;
  return ConnectFrom(m_address, to, rcvbuf);
}

// Another host on the segment: it offers a listing that names the kernel
// and takes whatever is sent to it.
void BrokenFrame::Intrude(const sockaddr_in& to) {
  const int fd = ConnectFrom(m_intruderAddress, to);
  if (fd < 0) return;
  SendAll(fd, "zarnovek.bin\r\n");
  char chunk[65536];
  while (WaitReadable(fd, m_stop)) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    m_intruded += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void BrokenFrame::Serve() {
  while (WaitReadable(m_listener, m_stop)) {
    const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Log("CONNECT");
    Session(fd);
    ::close(fd);
  }
  for (auto& t : m_intruders) t.join();
}

void BrokenFrame::Session(int fd) {
  Control ctl(fd, m_stop);
  switch (m_fault) {
    case Fault::NeverGreets: return ctl.Silence();
    case Fault::GarbageGreeting: ctl.Reply("hello, this is no FTP reply"); return ctl.Silence();
    case Fault::LongLineGreeting: {
      // Each piece is shorter than a reply line may be; only the line they
      // make together is not.
      const std::string line = "220 " + std::string(2044, 'x');
      for (std::size_t at = 0; at < line.size(); at += 512) {
        SendAll(fd, line.substr(at, 512));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ctl.Reply("");
      break;
    }
    case Fault::Greeting421: return ctl.Reply("421 Service not available, closing control connection");
    case Fault::EndlessMarks: {
      const auto until = std::chrono::steady_clock::now() + kFloodTime;
      while (!m_stop && std::chrono::steady_clock::now() < until && ctl.Alive()) {
        ctl.Reply("120 Ready in a moment");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      return ctl.Silence();
    }
    case Fault::MarkBeforeGreeting:
      ctl.Reply("120 Ready in a moment");
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      ctl.Reply("220 broken frame ready");
      break;
    default: ctl.Reply("220 broken frame ready");
  }
  if (m_fault == Fault::GreetsTwice) ctl.Reply("220 broken frame ready, once more");
  std::optional<sockaddr_in> dataAddress;
  std::vector<int> heldOpen;
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int f : fds) ::close(f);
    }
  } closer{heldOpen};
  while (auto line = ctl.Command()) {
    Log(*line);
    const auto space = line->find(' ');
    const std::string cmd = line->substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line->substr(space + 1);
    if (cmd == "USER") {
      if (m_fault == Fault::SilentAfterGreeting) return ctl.Silence();
      if (m_fault == Fault::CloseDuringLogin) return;
      if (m_fault == Fault::User421) return ctl.Reply("421 Too many users, closing");
      if (m_fault == Fault::FloodsReplies) {
        Flood(fd, "230 Logged in\r\n", [this] { return !m_stop; });
        return ctl.Silence();
      }
      ctl.Reply("331 Send the password");
    } else if (cmd == "PASS") {
      ctl.Reply("230 Logged in");
    } else if (cmd == "PWD") {
      ctl.Reply("257 \"/\" is the current directory");
    } else if (cmd == "TYPE" || cmd == "MODE" || cmd == "STRU") {
      ctl.Reply("200 Ok");
    } else if (cmd == "PORT") {
      if (m_fault == Fault::Port421) return ctl.Reply("421 Shutting down");
      if (m_fault == Fault::DripsReply) {
        while (!m_stop) {
          ctl.Reply("200-still thinking");
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          if (!ctl.Alive()) return;
        }
        return;
      }
      if (m_fault == Fault::RefusesPort) {
        ctl.Reply("500 PORT not understood");
        continue;
      }
      dataAddress = ParsePort(arg);
      if (dataAddress && m_fault == Fault::Intruder) {
        // As soon as it sees the port, before the frame can connect.
        m_intruders.emplace_back([this, to = *dataAddress] { Intrude(to); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ctl.Reply(dataAddress ? "200 PORT ok" : "501 Bad PORT");
    } else if (cmd == "DELE") {
      if (m_fault == Fault::Dele421) return ctl.Reply("421 Shutting down");
      ctl.Reply("250 Deleted");
    } else if (cmd == "SIZE") {
      const std::string size = std::to_string(m_stored);
      if (m_fault == Fault::RefusesReadBack || m_disk.empty())
        ctl.Reply("550 Could not get file size");
      else if (m_fault == Fault::SizeTwoBlanks)
        ctl.Reply("213  " + size);
      else if (m_fault == Fault::WrongSizeNoRetr)
        ctl.Reply("213 " + std::to_string(m_stored + 1));
      else if (m_fault == Fault::SizePlus)
        ctl.Reply("213 +" + size);
      else if (m_fault == Fault::SizeManyLines)
        ctl.Reply("213-Size of " + arg + "\r\n " + size + "\r\n213 End");
      else
        ctl.Reply("213 " + size);
    } else if (cmd == "NLST" || cmd == "STOR" || cmd == "RETR") {
      if (cmd == "STOR" && m_fault == Fault::Stor421) return ctl.Reply("421 Shutting down");
      if (cmd == "RETR" && (m_fault == Fault::RefusesReadBack || m_fault == Fault::WrongSizeNoRetr ||
                             m_fault == Fault::RightSizeNoRetr || m_disk.empty())) {
        ctl.Reply("550 Failed to open file");
        continue;
      }
      if (!dataAddress) {
        ctl.Reply("425 Use PORT first");
        continue;
      }
      if (!(cmd == "STOR" && m_fault == Fault::MarkAfterData)) ctl.Reply("150 Opening data connection");
      if (m_fault == Fault::NeverConnectsBack || (cmd == "RETR" && m_fault == Fault::ReadBackNeverConnects))
        return ctl.Silence();
      const int data = ConnectBack(*dataAddress);
      dataAddress.reset();
      if (data < 0) {
        ctl.Reply("425 Cannot open data connection");
        continue;
      }
      if (m_fault == Fault::StallsData) {
        ctl.Silence();
        ::close(data);
        return;
      }
      if (cmd == "NLST" && m_fault == Fault::FloodsListing) {
        Flood(data, "zarnovek.bin.old\r\n", [this] { return !m_stop; });
        ::close(data);
        ctl.Reply("226 Listing sent");
        continue;
      }
      if (cmd == "NLST" && m_fault == Fault::DripsListing) {
        while (!m_stop && ::send(data, "z", 1, MSG_NOSIGNAL) == 1)
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::close(data);
        return;
      }
      if (cmd == "NLST" || cmd == "RETR") {
        std::string sent = cmd == "NLST" ? m_listing : m_disk;
        if (cmd == "RETR" && m_fault == Fault::KeepsDamagedCopy) sent[sent.size() / 2] ^= 0x20;
        if (cmd == "RETR" && m_fault == Fault::KeepsShortCopy) sent.pop_back();
        if (cmd == "RETR" && m_fault == Fault::MarksDuringReadBack) {
          ctl.Reply("226 Transfer complete");
          // A mark with every 8 KiB: more marks than any queue of replies
          // holds, each taken well before the next comes.
          for (std::size_t at = 0; at < sent.size(); at += 8 * 1024) {
            SendAll(data, sent.substr(at, 8 * 1024));
            ctl.Reply("150 Still sending");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          ::close(data);
          continue;
        }
        SendAll(data, sent);
        if (cmd == "RETR" && m_fault == Fault::HoldsReadBackOpen) {
          ctl.Reply("226 Transfer complete");
          heldOpen.push_back(data);
          continue;
        }
        ::close(data);
        ctl.Reply(cmd == "NLST" ? "226 Listing sent" : "226 Transfer complete");
        continue;
      }
      m_disk.clear();
      m_stored = 0;
      char chunk[65536];
      if (m_fault == Fault::ReadsOnceMore) {
        // Acknowledgements too few to wake a sender that waits for room.
        const auto take = [&](std::size_t n) {
          while (n > 0 && WaitReadable(data, m_stop)) {
            const ssize_t got = ::recv(data, chunk, std::min(n, sizeof chunk), 0);
            if (got <= 0) return;
            m_stored += static_cast<std::size_t>(got);
            n -= static_cast<std::size_t>(got);
          }
        };
        take(64 * 1024);
        std::this_thread::sleep_for(kOnceMoreAfter);
        take(32 * 1024);
        while (!m_stop && ctl.Alive()) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        ::close(data);
        return;
      }
      if (m_fault == Fault::HalfClosesUpload) ::shutdown(data, SHUT_WR);
      // A slow reader takes a few bytes at a time; a steady one a tenth of
      // its rate ten times a second.
      std::size_t take = sizeof chunk;
      if (m_fault == Fault::ReadsSlowly) take = 200;
      if (m_fault == Fault::ReadsSteadily) take = kSteadyRate / 10;
      if (m_fault == Fault::HalfClosesUpload) take = 16 * 1024;
      while (WaitReadable(data, m_stop)) {
        if (m_fault == Fault::StopsShort) take = std::min(sizeof chunk, m_cutAt - m_stored);
        if (take == 0) break;
        const ssize_t n = ::recv(data, chunk, take, 0);
        if (n == 0) m_uploadEnd = DataEnd::Orderly;
        if (n < 0 && errno == ECONNRESET) m_uploadEnd = DataEnd::Reset;
        if (n <= 0) break;
        // A reset leaves what was queued readable; its error tells at once.
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(data, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == ECONNRESET) {
          m_uploadEnd = DataEnd::Reset;
          break;
        }
        m_disk.append(chunk, static_cast<std::size_t>(n));
        m_stored += static_cast<std::size_t>(n);
        if (m_fault == Fault::ResetsUpload && m_stored >= 256 * 1024) break;
        if (m_fault == Fault::ReadsSlowly) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (m_fault == Fault::ReadsSteadily) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (m_fault == Fault::ReadsBriskly) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        if (m_fault == Fault::HalfClosesUpload) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      if (m_fault == Fault::ResetsUpload) {
        ResetAndClose(data);
        ctl.Reply("426 Connection closed; transfer aborted");
        continue;
      }
      if (m_fault == Fault::NeverConfirms) {
        ctl.Silence();
        ::close(data);
        return;
      }
      if (m_fault == Fault::FloodsAfterUpload) {
        // The 226 in the middle of the flood, so that the client meets it
        // with a full receive queue behind it.
        int blocks = 0;
        Flood(data, std::string(512, 'f'), [&] {
          if (++blocks == 16) ctl.Reply("226 Stored");
          return !m_stop;
        });
        ::close(data);
        continue;
      }
      if (m_fault == Fault::FillsAfterUpload) {
        KeepFullAfterReply(data, ctl, m_stop, m_floodedAfterReply);
        ::close(data);
        continue;
      }
      if (m_fault == Fault::ConfirmsBeforeClose) {
        // The data connection stays open until the session ends.
        ctl.Reply("226 Stored");
        heldOpen.push_back(data);
        continue;
      }
      ::close(data);
      if (m_fault == Fault::NoFinalReply) return ctl.Silence();
      if (m_fault == Fault::LateStoreReply) {
        const auto until = std::chrono::steady_clock::now() + kLateReply;
        while (!m_stop && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      }
      if (m_fault == Fault::MarkAfterData) ctl.Reply("150 Stored, checking");
      if (m_fault == Fault::ConfirmsTwice) {
        ctl.Reply("226 Stored\r\n226 Stored, as I said");
        continue;
      }
      ctl.Reply("226 Stored");
      if (m_fault == Fault::ClosesAfterStore) return ctl.CloseAndDrain();
    } else if (cmd == "QUIT") {
      if (m_fault == Fault::SilentAtQuit) return ctl.Silence();
      return ctl.Reply("221 Bye");
    } else {
      ctl.Reply("502 Not implemented");
    }
  }
}

}  // namespace testsupport
