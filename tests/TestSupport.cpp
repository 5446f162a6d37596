/*
 * Gives the tests their surroundings: folders and environment settings undone by destructors,
 * waits for FTP sessions, loopback addresses and Python helper processes. A helper starts through
 * SpawnUntilReady, which returns its pid only after the child has printed READY, so it can be used
 * as soon as its object exists. The helper's destructor ends the process and reaps it before the
 * temporary folder goes. FrameAt joins an address and a set of limits into a frame target.
 */
#include "TestSupport.h"

#include <valgrind/valgrind.h>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp replaces the X's in place, so the pattern is the folder's real name only from here on.
  m_path = pattern;
}

TempDir::~TempDir() {
  // Errors go into ec, since an exception must not leave a destructor.
  std::error_code ec;
  // Restore rights a test may have taken away, so everything can go.
  for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(m_path, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : m_name(name) {
  const char* old = std::getenv(name);
  m_had = old != nullptr;
  // Copied before setenv or unsetenv runs, as either may invalidate the pointer from getenv. m_had
  // keeps a variable that was unset apart from one that was set but empty.
  if (m_had) m_old = old;
  if (value != nullptr)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (m_had)
    ::setenv(m_name.c_str(), m_old.c_str(), 1);
  else
    ::unsetenv(m_name.c_str());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open shows here as well: the stream stays failed through the write.
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty string, not an exception, so a log not yet written
// reads as no lines.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

std::string SourceDir() { return QUORVANE_SOURCE_DIR; }

namespace {

// How many times faster than the real one the process's clock runs.
int ClockRate() {
  const char* setting = std::getenv("FAKETIME");
  const char* x = setting != nullptr ? std::strchr(setting, 'x') : nullptr;
  // "+0 x60" gives 60. A missing variable, a missing x or a factor that atoi cuts below 2, such as
  // x0.5, gives 1.
  const int rate = x != nullptr ? std::atoi(x + 1) : 1;
  return rate > 1 ? rate : 1;
}

// The connect deadline bounds a real handshake, which neither a sped-up
// clock nor valgrind's slower program makes faster: it is stretched by the
// clock's rate, and under valgrind by what valgrind costs the poll loop.
std::chrono::microseconds ConnectDeadline() {
  constexpr int kValgrindSlowdown = 20;
  // At x60 under valgrind the deadline is 60 * 20 = 1200 times the shipped one.
  return ftp::kConnectDeadline * ClockRate() * (RUNNING_ON_VALGRIND ? kValgrindSlowdown : 1);
}

}  // namespace

ftp::Limits ShippedLimits() {
  ftp::Limits l;
  l.connect = ConnectDeadline();
  return l;
}

ftp::Limits ShortLimits() {
  using std::chrono::milliseconds;
  // Starts from the shipped limits so that the stretched connect deadline is kept; only the waits
  // below are shortened.
  ftp::Limits l = ShippedLimits();
  l.reply = milliseconds(1000);
  l.connectBack = milliseconds(600);
  l.stall = milliseconds(800);
  l.storeReply = milliseconds(1400);
  l.quit = milliseconds(400);
  return l;
}

std::string UniqueLoopbackAddress() {
  static unsigned counter = 0;
  const auto pid = static_cast<unsigned>(::getpid());
  const unsigned first = 100 + (pid >> 16) + 70 * (counter++ % 2);
  return "127." + std::to_string(first) + "." + std::to_string((pid >> 8) & 0xFF) + "." +
         std::to_string(pid & 0xFF);
}

// Starts `args` and waits until it prints READY; -1 if it never does.
pid_t SpawnUntilReady(std::vector<std::string> args) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    // The pointers lead into the child's own copy of args, which lives until execv replaces the
    // process.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent's write end had to be closed first: otherwise a child that dies would never show as
  // the end of the pipe.
  std::string got;
  pollfd p{out[0], POLLIN, 0};
  // The 15 seconds apply to each wait for output, not to the whole start. READY may arrive split
  // over two reads, so the search covers all the text so far.
  while (got.find("READY\n") == std::string::npos && ::poll(&p, 1, 15000) > 0) {
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (got.find("READY\n") != std::string::npos) return pid;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

FrameSimulator::FrameSimulator(const std::string& state, std::vector<std::string> extra)
    : m_address(UniqueLoopbackAddress()), m_disk(m_dir.File("disk")), m_log(m_dir.File("log")) {
  std::vector<std::string> args = {"/usr/bin/python3", SourceDir() + "/tools/frame_sim.py",
                                   "--address", m_address, "--disk", m_disk, "--state", state,
                                   "--log", m_log};
  args.insert(args.end(), extra.begin(), extra.end());
  m_pid = SpawnUntilReady(std::move(args));
  // The destructor does not run after this throw, but SpawnUntilReady has already killed and
  // reaped the child, and m_dir still removes itself.
  if (m_pid < 0) throw std::runtime_error("frame simulator did not start on " + m_address);
}

// Unlike the simulator, a failed start does not throw: m_pid stays -1 and Mounted() tells the
// test.
BadMedium::BadMedium(std::size_t size, std::size_t badOffset, std::size_t bytesPerSecond) {
  m_pid = SpawnUntilReady({"/usr/bin/python3", SourceDir() + "/tests/bad_medium.py", m_dir.Path(),
                           std::to_string(size), std::to_string(badOffset), std::to_string(bytesPerSecond)});
}

// The unmount must come before m_dir is destroyed, which happens after this body, or the removal
// would walk into the mounted file system.
BadMedium::~BadMedium() {
  if (m_pid < 0) return;
  ::umount2(m_dir.Path().c_str(), MNT_DETACH);
  ::kill(m_pid, SIGTERM);
  ::waitpid(m_pid, nullptr, 0);
}

FrameSimulator::~FrameSimulator() {
  ::kill(m_pid, SIGTERM);
  ::waitpid(m_pid, nullptr, 0);
}

// Reads the file anew at each call, so a later call can return more lines.
std::vector<std::string> FrameSimulator::Log() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(m_log));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int FrameSimulator::Count(const std::string& prefix) const { return CountPrefix(Log(), prefix); }

CFrameTarget FrameAt(const std::string& dotted, const ftp::Limits& limits) {
  CFrameTarget frame{};
  frame.m_ftp.limits = limits;
  const auto o = ParseAddress(dotted);
  frame.SetAddress(o.b[0], o.b[1], o.b[2], o.b[3]);
  return frame;
}

int CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  // rfind from position 0 can match only at the start of the line.
  for (const auto& line : lines)
    if (line.rfind(prefix, 0) == 0) ++n;
  return n;
}

Octets ParseAddress(const std::string& dotted) {
  in_addr a{};
  if (::inet_pton(AF_INET, dotted.c_str(), &a) != 1) throw std::runtime_error("bad address");
  Octets o{};
  // inet_pton leaves the first octet first in memory, so the bytes are copied without swapping.
  std::memcpy(o.b, &a, 4);
  return o;
}

}  // namespace testsupport
