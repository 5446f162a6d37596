// A whole frame played from the input: a script, one line a step, that
// the frame follows on each of the three operations' sessions (the check,
// the delete, the upload with its read-back), served on port 21 of a
// loopback address to a real frame target on short waits. For any frame:
// no crash, each operation back within the sum of its waits, memory under
// libFuzzer's bound, and no upload taken for done unless the frame served
// the kernel back byte for byte, refused the read-back, or ended the
// session after confirming the upload.
//
// The script's steps (what follows the first character is its argument):
//   >TEXT  a line on the control connection; $S stands for the kernel's size
//   <      take the client's next command (a PORT gives the data address)
//   c      connect back to the data address from the frame's own address
//   i      another host connects to the data address, offers a name, leaves
//   k      the kernel on the data connection (k- one byte short, k~ one
//          byte changed, k+ one byte more)
//   dTEXT  a line on the data connection
//   rN     read up to N bytes of the data connection (no N: to its end)
//   x X h  the data connection closed, reset, or half-closed
//   q Q    the control connection half-closed, or reset (ends the session)
//   pN     a pause of N ms (at most 8, and 100 in all)
//   fN     N KiB (at most 1024) on the data connection, as fast as taken
//   FN     N lines (at most 4096) of "230" on the control connection
//   a      from here on, a sound frame, until the client leaves
//   =      the next session
// Needs port 21 on 127.66.0.1: run it in a network namespace of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "DosDrive.h"
#include "FrameTarget.h"
#include "FtpSession.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kFrameAddress[] = "127.66.0.1";
constexpr char kOtherHost[] = "127.66.0.2";
// More than one piece of the session's reads.
constexpr std::size_t kKernelSize = 70000;
constexpr auto kPauseBudget = milliseconds(100);
constexpr int kMaxPause = 8;
// A look at the sockets: the frame never waits on the client longer.
constexpr int kLookMs = 5;
// Anything on a loaded machine under the sanitizers that is no wait of
// the session: forking the medium's child, copying the kernel, scheduling.
constexpr auto kSlack = milliseconds(750);

ftp::Limits FuzzLimits() {
  ftp::Limits l;
  l.reply = milliseconds(60);
  l.connectBack = milliseconds(50);
  l.stall = milliseconds(55);
  l.storeReply = milliseconds(80);
  l.quit = milliseconds(30);
  return l;
}

// The longest each operation may take: every wait it can sit out, each
// once, plus the frame's script, whose bytes can each renew a stall wait.
milliseconds Bound(int operation) {
  const ftp::Limits l = FuzzLimits();
  const auto connect = std::chrono::duration_cast<milliseconds>(l.connect) + milliseconds(1) + 3 * l.reply;
  // PORT, the command, the connection back, the stall, the final reply.
  const auto listing = 2 * l.reply + l.connectBack + l.stall + l.reply;
  switch (operation) {
    case 0: return connect + 4 * listing + l.quit;
    case 1: return connect + l.reply + l.quit;
    default:
      return connect + l.reply /* TYPE */ + 2 * l.reply + l.connectBack + l.stall + l.storeReply +
             l.reply /* SIZE */ + listing + l.quit;
  }
}

std::string TheKernel() {
  std::string k(kKernelSize, '\0');
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<char>((i * 131) >> 3);
  return k;
}
const std::string& Kernel() {
  static const std::string k = TheKernel();
  return k;
}

sockaddr_in At(const char* dotted, unsigned short port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  ::inet_pton(AF_INET, dotted, &sin.sin_addr);
  return sin;
}

// Aborts the process when an operation runs past its bound.
std::atomic<std::int64_t> g_due{0};
[[noreturn]] void Watch() {
  while (true) {
    std::this_thread::sleep_for(milliseconds(10));
    const auto due = g_due.load();
    if (due != 0 && Clock::now().time_since_epoch().count() > due) {
      std::fprintf(stderr, "a frame operation ran past the sum of its waits\n");
      std::abort();
    }
  }
}

bool Writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, kLookMs) > 0 && (p.revents & POLLOUT) != 0;
}

// Sends what the socket takes within a few looks; the bytes sent.
std::size_t SendSome(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  for (int misses = 0; fd >= 0 && sent < bytes.size() && misses < 20;) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      misses = 0;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    if (!Writable(fd)) ++misses;
  }
  return sent;
}

void Reset(int& fd) {
  if (fd < 0) return;
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
  fd = -1;
}

void Close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int ConnectFrom(const char* from, const sockaddr_in& to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in local = At(from, 0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// What the frame did in the upload's session that lets an upload stand.
struct Grounds {
  bool servedKernel = false;  // a data connection began with the kernel
  bool refused = false;       // a 5xx line after the STOR
  bool closed = false;        // the frame ended the control connection before a RETR
  bool stor = false;
};

class Frame {
 public:
  Frame(int listener, std::string_view script) : m_listener(listener) {
    while (!script.empty()) {
      const auto eol = script.find('\n');
      m_steps.emplace_back(script.substr(0, eol));
      script.remove_prefix(eol == std::string_view::npos ? script.size() : eol + 1);
    }
    // Connections of the runs before that the frame never took: each run
    // meets only its own sessions.
    for (int stale; (stale = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
      ::close(stale);
    m_thread = std::thread([this] { Serve(); });
  }
  ~Frame() { Finish(); }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  // Once the upload's session has ended.
  Grounds UploadGrounds() {
    Finish();
    return m_grounds[2];
  }

 private:
  void Finish() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }

  // An orderly end of the control connection before the read-back was
  // asked for: the client may keep the upload's confirmation standing.
  void Ended() {
    if (!m_retr) m_grounds[m_session].closed = true;
  }

  void Serve() {
    std::size_t step = 0;
    for (m_session = 0; m_session < 3 && !m_stop; ++m_session) {
      m_control = Accept();
      if (m_control < 0) return;
      for (; step < m_steps.size() && m_control >= 0; ++step) {
        if (m_steps[step] == "=") break;
        Step(m_steps[step]);
      }
      // Past the script's end, or at "=", the session ends; the rest of
      // a session the client ended is skipped.
      while (step < m_steps.size() && m_steps[step] != "=") ++step;
      if (step < m_steps.size()) ++step;
      if (m_control >= 0) Ended();
      Close(m_data);
      Close(m_control);
      m_retr = false;
      m_lineStart = true;
    }
  }

  int Accept() {
    while (!m_stop) {
      pollfd p{m_listener, POLLIN, 0};
      if (::poll(&p, 1, kLookMs) <= 0) continue;
      const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) return fd;
    }
    return -1;
  }

  void Control(std::string_view bytes) {
    const std::size_t sent = SendSome(m_control, bytes);
    if (!m_grounds[m_session].stor) return;
    const std::string_view said = bytes.substr(0, sent);
    for (std::size_t at = 0; at < said.size(); ++at) {
      if (said[at] == '5' && (at == 0 ? m_lineStart : said[at - 1] == '\n')) m_grounds[m_session].refused = true;
    }
    if (!said.empty()) m_lineStart = said.back() == '\n';
  }

  void Data(std::string_view bytes) {
    if (m_data < 0) return;
    m_served.append(bytes.substr(0, SendSome(m_data, bytes)));
    if (m_served.size() >= Kernel().size() && m_served.compare(0, Kernel().size(), Kernel()) == 0)
      m_grounds[m_session].servedKernel = true;
  }

  // The client's next command; nothing once it has left.
  std::optional<std::string> Command() {
    while (!m_stop && m_control >= 0) {
      const auto eol = m_input.find("\r\n");
      if (eol != std::string::npos) {
        std::string line = m_input.substr(0, eol);
        m_input.erase(0, eol + 2);
        if (line.rfind("PORT ", 0) == 0) m_port = ParsePort(line.substr(5));
        if (line.rfind("STOR", 0) == 0) m_grounds[m_session].stor = true;
        if (line.rfind("RETR", 0) == 0) m_retr = true;
        return line;
      }
      pollfd p{m_control, POLLIN, 0};
      if (::poll(&p, 1, kLookMs) <= 0) continue;
      char chunk[512];
      const ssize_t n = ::recv(m_control, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        Close(m_control);
        return std::nullopt;
      }
      if (n > 0) m_input.append(chunk, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  static std::optional<sockaddr_in> ParsePort(const std::string& arg) {
    unsigned h[4], p[2];
    if (std::sscanf(arg.c_str(), "%u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1]) != 6)
      return std::nullopt;
    const std::string dotted = std::to_string(h[0] & 255) + "." + std::to_string(h[1] & 255) + "." +
                               std::to_string(h[2] & 255) + "." + std::to_string(h[3] & 255);
    return At(dotted.c_str(), static_cast<unsigned short>((p[0] & 255) * 256 + (p[1] & 255)));
  }

  void ConnectBack() {
    Close(m_data);
    m_served.clear();
    if (m_port) m_data = ConnectFrom(kFrameAddress, *m_port);
  }

  // Reads the data connection: up to `most` bytes, or to its end.
  void Read(std::size_t most) {
    char chunk[65536];
    std::size_t got = 0;
    while (m_data >= 0 && got < most && !m_stop) {
      pollfd p{m_data, POLLIN, 0};
      if (::poll(&p, 1, kLookMs) <= 0) {
        // The client gone, or waiting on the frame: read no further.
        if (m_control < 0) return;
        continue;
      }
      const ssize_t n = ::recv(m_data, chunk, std::min(sizeof chunk, most - got), MSG_DONTWAIT);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
  }

  static std::size_t Number(std::string_view arg, std::size_t none) {
    std::size_t n = 0;
    bool any = false;
    for (const char c : arg) {
      if (c < '0' || c > '9') break;
      n = std::min<std::size_t>(n * 10 + static_cast<std::size_t>(c - '0'), 1u << 30);
      any = true;
    }
    return any ? n : none;
  }

  static std::string WithSize(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
      if (text.substr(at, 2) == "$S") {
        out += std::to_string(Kernel().size());
        ++at;
      } else {
        out += text[at];
      }
    }
    return out;
  }

  void Step(std::string_view step) {
    if (step.empty()) return;
    const std::string_view arg = step.substr(1);
    switch (step[0]) {
      case '>': return Control(WithSize(arg) + "\r\n");
      case '<': Command(); return;
      case 'c': return ConnectBack();
      case 'i':
        if (m_port) {
          int other = ConnectFrom(kOtherHost, *m_port);
          SendSome(other, "zarnovek.bin\r\n");
          Close(other);
        }
        return;
      case 'k': {
        std::string k = Kernel();
        if (arg == "-") k.pop_back();
        if (arg == "~") k[k.size() / 2] ^= 0x20;
        if (arg == "+") k.push_back('k');
        return Data(k);
      }
      case 'd': return Data(std::string(arg) + "\r\n");
      case 'r': return Read(Number(arg, SIZE_MAX));
      case 'x': return Close(m_data);
      case 'X': return Reset(m_data);
      case 'h':
        if (m_data >= 0) ::shutdown(m_data, SHUT_WR);
        return;
      case 'q':
        if (m_control >= 0) ::shutdown(m_control, SHUT_WR);
        return Ended();
      case 'Q': return Reset(m_control);
      case 'p': {
        const auto pause = std::min(milliseconds(std::min<std::size_t>(Number(arg, 1), kMaxPause)), m_pauses);
        m_pauses -= pause;
        std::this_thread::sleep_for(pause);
        return;
      }
      case 'f': return Data(std::string(std::min<std::size_t>(Number(arg, 64), 1024) * 1024, 'f'));
      case 'F': {
        std::string lines;
        for (std::size_t n = std::min<std::size_t>(Number(arg, 64), 4096); n > 0; --n) lines += "230 x\r\n";
        return Control(lines);
      }
      case 'a': return Sound();
      default: return;
    }
  }

  // A frame that answers every command as a sound one does.
  void Sound() {
    while (auto line = Command()) {
      const std::string cmd = line->substr(0, line->find(' '));
      if (cmd == "USER") {
        Control("331 Password\r\n");
      } else if (cmd == "PASS") {
        Control("230 Logged in\r\n");
      } else if (cmd == "TYPE" || cmd == "PORT") {
        Control("200 Ok\r\n");
      } else if (cmd == "DELE") {
        Control("250 Deleted\r\n");
      } else if (cmd == "SIZE") {
        Control(WithSize("213 $S\r\n"));
      } else if (cmd == "NLST" || cmd == "LIST" || cmd == "RETR" || cmd == "STOR") {
        Control("150 Opening\r\n");
        ConnectBack();
        if (cmd == "STOR") Read(SIZE_MAX);
        if (cmd == "RETR") Data(Kernel());
        if (cmd == "NLST" || cmd == "LIST") Data("zarnovek.bin\r\n");
        Close(m_data);
        Control("226 Done\r\n");
      } else if (cmd == "QUIT") {
        Control("221 Bye\r\n");
        return;
      } else {
        Control("502 No\r\n");
      }
    }
  }

  int m_listener;
  std::vector<std::string> m_steps;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  int m_session = 0;
  int m_control = -1;
  int m_data = -1;
  std::string m_input;
  std::string m_served;
  std::optional<sockaddr_in> m_port;
  milliseconds m_pauses = kPauseBudget;
  bool m_lineStart = true;
  bool m_retr = false;  // the client asked for the read-back
  Grounds m_grounds[3];
};

int g_listener = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  ::setsockopt(g_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in sin = At(kFrameAddress, ftp::kFtpPort);
  if (::bind(g_listener, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0 || ::listen(g_listener, 8) != 0) {
    std::perror("port 21 on 127.66.0.1 (run in a network namespace of its own)");
    std::exit(1);
  }
  // Drive A: with the kernel on it.
  static char drive[] = "/tmp/quorvane_fuzz_frame_XXXXXX";
  if (::mkdtemp(drive) == nullptr) std::exit(1);
  const std::string file = std::string(drive) + "/zarnovek.bin";
  FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr || std::fwrite(Kernel().data(), 1, Kernel().size(), f) != Kernel().size() || std::fclose(f) != 0)
    std::exit(1);
  ::setenv(dosdrive::kDriveAVariable, drive, 1);
  std::thread(Watch).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Frame frame(g_listener, std::string_view(reinterpret_cast<const char*>(data), size));
  CFrameTarget target{};
  target.SetAddress(127, 66, 0, 1);
  target.m_ftp.limits = FuzzLimits();
  int write = -1;
  for (int operation = 0; operation < 3; ++operation) {
    const auto due = Clock::now() + Bound(operation) + kPauseBudget + kSlack;
    g_due = due.time_since_epoch().count();
    if (operation == 0) target.CheckKernel();
    if (operation == 1) target.DeleteKernel();
    if (operation == 2) write = target.WriteKernel();
    g_due = 0;
  }
  const Grounds grounds = frame.UploadGrounds();
  if (write == CFrameResults::kWriteDone && !grounds.servedKernel && !grounds.refused && !grounds.closed) {
    std::fprintf(stderr, "an upload taken for done without the kernel read back\n");
    std::abort();
  }
  return 0;
}
