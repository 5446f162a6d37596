// The floor for the install's three FTP sessions: the same commands over
// raw sockets with nothing else, in one process. raw_ftp ADDRESS KERNEL;
// exits 0 when the listing, the delete and the store all succeeded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

class Control {
 public:
  explicit Control(const char* address) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(21);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) m_fd = -1;
  }
  ~Control() {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool Ok() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }
  // The code of the next complete reply.
  int Reply() {
    while (true) {
      const auto eol = m_buffer.find("\r\n");
      if (eol != std::string::npos) {
        const std::string line = m_buffer.substr(0, eol);
        m_buffer.erase(0, eol + 2);
        if (line.size() >= 4 && line[3] == ' ') return std::atoi(line.c_str());
        continue;
      }
      char chunk[1024];
      const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
      if (n <= 0) return -1;
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  int Command(const std::string& line) {
    const std::string text = line + "\r\n";
    if (::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return -1;
    return Reply();
  }
  bool Login() { return Reply() == 220 && Command("USER anonymous") == 331 && Command("PASS ftp@example.com") == 230; }
  // Opens a listener on the control connection's address and tells the frame.
  int Port() {
    sockaddr_in here{};
    socklen_t len = sizeof here;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&here), &len);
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

 private:
  int m_fd;
  std::string m_buffer;
};

// 150, or 125 from a server that connected back when it got PORT.
bool Opening(int code) { return code == 150 || code == 125; }

bool List(const char* address) {
  Control c(address);
  if (!c.Ok() || !c.Login() || c.Command("TYPE A") != 200) return false;
  const int l = c.Port();
  if (l < 0 || !Opening(c.Command("NLST zarnovek.bin"))) return false;
  const int d = ::accept(l, nullptr, nullptr);
  ::close(l);
  char sink[4096];
  while (::recv(d, sink, sizeof sink, 0) > 0) {
  }
  ::close(d);
  return c.Reply() == 226 && c.Command("QUIT") == 221;
}

bool Delete(const char* address) {
  Control c(address);
  return c.Ok() && c.Login() && c.Command("DELE zarnovek.bin") == 250 && c.Command("QUIT") == 221;
}

bool Store(const char* address, const char* kernel) {
  Control c(address);
  if (!c.Ok() || !c.Login() || c.Command("TYPE I") != 200) return false;
  const int f = ::open(kernel, O_RDONLY);
  struct stat st{};
  if (f < 0 || ::fstat(f, &st) != 0) return false;
  const int l = c.Port();
  if (l < 0 || !Opening(c.Command("STOR zarnovek.bin"))) return false;
  const int d = ::accept(l, nullptr, nullptr);
  ::close(l);
  off_t at = 0;
  while (at < st.st_size)
    if (::sendfile(d, f, &at, static_cast<std::size_t>(st.st_size - at)) <= 0) break;
  ::close(f);
  ::close(d);
  return at == st.st_size && c.Reply() == 226 && c.Command("QUIT") == 221;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  return List(argv[1]) && Delete(argv[1]) && Store(argv[1], argv[2]) ? 0 : 1;
}
