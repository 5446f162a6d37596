// The reference for the install's FTP sessions: the same commands over raw
// blocking sockets, plain read and write, nothing else, in one process.
//   raw_ftp ADDRESS KERNEL [install|write] [copy] [read-back]
// "install" (the default) makes the three sessions of an install: the
// listing of the kernel, the delete, the store. "write" makes the store
// alone. With "copy" the kernel is first copied to an unnamed file in the
// temporary directory and the store reads that copy, as Quorvane's
// read-through copy does; with "read-back" the store session then asks
// SIZE and RETR and compares every byte with what it sent. Exits 0 when
// every step succeeded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The piece size of Quorvane's session and its kernel copy alike.
constexpr std::size_t kPiece = 64 * 1024;
constexpr char kKernel[] = "zarnovek.bin";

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

class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

class Control {
 public:
  explicit Control(const char* address) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(21);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    m_ok = m_fd.Get() >= 0 && ::connect(m_fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  bool Ok() const { return m_ok; }
  // The next complete reply: its code, and its last line in `text`.
  int Reply(std::string* text = nullptr) {
    while (true) {
      const auto eol = m_buffer.find("\r\n");
      if (eol != std::string::npos) {
        const std::string line = m_buffer.substr(0, eol);
        m_buffer.erase(0, eol + 2);
        if (line.size() >= 4 && line[3] == ' ') {
          if (text != nullptr) *text = line;
          return std::atoi(line.c_str());
        }
        continue;
      }
      char chunk[1024];
      const ssize_t n = ::read(m_fd.Get(), chunk, sizeof chunk);
      if (n <= 0) return -1;
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  int Command(const std::string& line, std::string* text = nullptr) {
    const std::string out = line + "\r\n";
    if (::send(m_fd.Get(), out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return -1;
    return Reply(text);
  }
  bool Login() { return Reply() == 220 && Command("USER anonymous") == 331 && Command("PASS ftp@example.com") == 230; }
  // A listener on the control connection's address, told to the frame.
  int Port() {
    sockaddr_in here{};
    socklen_t len = sizeof here;
    ::getsockname(m_fd.Get(), reinterpret_cast<sockaddr*>(&here), &len);
    here.sin_port = 0;
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    ::bind(l, reinterpret_cast<sockaddr*>(&here), sizeof here);
    ::listen(l, 1);
    len = sizeof here;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&here), &len);
    const auto* a = reinterpret_cast<const unsigned char*>(&here.sin_addr);
    const unsigned port = ntohs(here.sin_port);
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "PORT %u,%u,%u,%u,%u,%u", a[0], a[1], a[2], a[3], port >> 8, port & 255);
    if (Command(cmd) != 200) {
      ::close(l);
      return -1;
    }
    return l;
  }
  // Sends `command` on a fresh data port; the frame's data connection.
  int Open(const std::string& command) {
    const Fd l(Port());
    if (l.Get() < 0) return -1;
    const int code = Command(command);
    // 150, or 125 from a server that connected back when it got PORT.
    if (code != 150 && code != 125) return -1;
    return ::accept(l.Get(), nullptr, nullptr);
  }
  bool Quit() { return Command("QUIT") == 221; }

 private:
  Fd m_fd;
  bool m_ok;
  std::string m_buffer;
};

bool Listed(const char* address) {
  Control c(address);
  if (!c.Ok() || !c.Login()) return false;
  const Fd d(c.Open(std::string("NLST ") + kKernel));
  if (d.Get() < 0) return false;
  std::string listing;
  char chunk[4096];
  ssize_t n = 0;
  while ((n = ::read(d.Get(), chunk, sizeof chunk)) > 0) listing.append(chunk, static_cast<std::size_t>(n));
  return n == 0 && listing.find(kKernel) != std::string::npos && c.Reply() == 226 && c.Quit();
}

bool Deleted(const char* address) {
  Control c(address);
  return c.Ok() && c.Login() && c.Command(std::string("DELE ") + kKernel) == 250 && c.Quit();
}

// An unnamed copy of `source` in the temporary directory, at its start.
int Copied(int source) {
  const char* dir = std::getenv("TMPDIR");
  const int copy = ::open(dir != nullptr && *dir != '\0' ? dir : "/tmp", O_TMPFILE | O_RDWR, 0600);
  if (copy < 0) return -1;
  std::vector<char> block(kPiece);
  ssize_t n = 0;
  while ((n = ::read(source, block.data(), block.size())) > 0)
    if (!WriteAll(copy, block.data(), static_cast<std::size_t>(n))) break;
  if (n != 0 || ::lseek(copy, 0, SEEK_SET) != 0) {
    ::close(copy);
    return -1;
  }
  return copy;
}

bool ReadBack(Control& c, int kernel, std::size_t size) {
  std::string told;
  if (c.Command(std::string("SIZE ") + kKernel, &told) != 213 ||
      std::strtoull(told.c_str() + 4, nullptr, 10) != size)
    return false;
  const Fd d(c.Open(std::string("RETR ") + kKernel));
  if (d.Get() < 0) return false;
  std::vector<char> got(kPiece), mine(kPiece);
  std::size_t compared = 0;
  ssize_t n = 0;
  while ((n = ::read(d.Get(), got.data(), got.size())) > 0) {
    const auto want = static_cast<std::size_t>(n);
    if (compared + want > size ||
        ::pread(kernel, mine.data(), want, static_cast<off_t>(compared)) != n ||
        std::memcmp(mine.data(), got.data(), want) != 0)
      return false;
    compared += want;
  }
  return n == 0 && compared == size && c.Reply() == 226;
}

bool Stored(const char* address, int kernel, bool readBack) {
  struct stat st{};
  if (::fstat(kernel, &st) != 0) return false;
  const auto size = static_cast<std::size_t>(st.st_size);
  Control c(address);
  if (!c.Ok() || !c.Login() || c.Command("TYPE I") != 200) return false;
  std::size_t sent = 0;
  {
    const Fd d(c.Open(std::string("STOR ") + kKernel));
    if (d.Get() < 0) return false;
    std::vector<char> block(kPiece);
    ssize_t n = 0;
    while ((n = ::pread(kernel, block.data(), block.size(), static_cast<off_t>(sent))) > 0) {
      if (!WriteAll(d.Get(), block.data(), static_cast<std::size_t>(n))) return false;
      sent += static_cast<std::size_t>(n);
    }
  }
  if (sent != size || c.Reply() != 226) return false;
  return (!readBack || ReadBack(c, kernel, size)) && c.Quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: raw_ftp ADDRESS KERNEL [install|write] [copy] [read-back]\n");
    return 2;
  }
  bool install = true, copy = false, readBack = false;
  for (int i = 3; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "write")
      install = false;
    else if (word == "copy")
      copy = true;
    else if (word == "read-back")
      readBack = true;
    else if (word != "install")
      return 2;
  }
  const char* address = argv[1];
  if (install && !Listed(address)) return 1;
  const Fd source(::open(argv[2], O_RDONLY));
  if (source.Get() < 0) return 1;
  const Fd copied(copy ? Copied(source.Get()) : -1);
  if (copy && copied.Get() < 0) return 1;
  if (install && !Deleted(address)) return 1;
  return Stored(address, copy ? copied.Get() : source.Get(), readBack) ? 0 : 1;
}
