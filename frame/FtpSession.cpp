#include "FtpSession.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "SessionError.h"

namespace ftp {

struct CFtpSession::Watch {
  // The one control connection of the session; a second one is refused so
  // that the frame sees one login per operation.
  bool controlOpened = false;
  curl_socket_t controlFd = CURL_SOCKET_BAD;

  // Anything that moves, on either connection, proves the frame is alive.
  std::chrono::steady_clock::time_point lastActivity{};
  curl_off_t lastDown = 0;
  curl_off_t lastUp = 0;

  // The listing under way.
  const char* wanted = nullptr;
  std::string line;
  std::size_t listed = 0;
  bool found = false;

  // The upload under way.
  int fd = -1;

  void Stamp() { lastActivity = std::chrono::steady_clock::now(); }
};

namespace {

WaitHook g_waitHook = nullptr;

// curl's global set-up, once for the process; a failure is kept and
// reported by every session that follows.
class CCurlGlobal {
 public:
  CCurlGlobal() : m_ok(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
  ~CCurlGlobal() {
    if (m_ok) curl_global_cleanup();
  }
  CCurlGlobal(const CCurlGlobal&) = delete;
  CCurlGlobal& operator=(const CCurlGlobal&) = delete;
  bool Ok() const { return m_ok; }

 private:
  bool m_ok;
};

bool CurlReady() {
  static const CCurlGlobal global;
  return global.Ok();
}

// A single TCP connect that must complete within kConnectTimeout.
bool ConnectWithin(int fd, const sockaddr* addr, socklen_t len) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  if (::connect(fd, addr, len) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kConnectTimeout).count();
  const timespec limit{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  int ready = 0;
  do {
    ready = ::ppoll(&p, 1, &limit, nullptr);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  int error = 0;
  socklen_t elen = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &elen) == 0 && error == 0;
}

curl_socket_t OpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  auto* watch = static_cast<CFtpSession::Watch*>(clientp);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  std::uint16_t port = 0;
  if (address->family == AF_INET) {
    sockaddr_in sin{};
    std::memcpy(&sin, &address->addr, sizeof sin);
    port = ntohs(sin.sin_port);
  }
  // The active-mode listener (port 0): curl binds and listens on it itself.
  if (purpose != CURLSOCKTYPE_IPCXN || port == 0) return fd;
  if (watch->controlOpened ||
      !ConnectWithin(fd, &address->addr, static_cast<socklen_t>(address->addrlen))) {
    watch->controlOpened = true;
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  watch->controlOpened = true;
  watch->controlFd = fd;
  watch->Stamp();
  return fd;
}

int SocketOptions(void* clientp, curl_socket_t fd, curlsocktype) {
  const auto* watch = static_cast<const CFtpSession::Watch*>(clientp);
  return fd == watch->controlFd ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

int Progress(void* clientp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* watch = static_cast<CFtpSession::Watch*>(clientp);
  if (g_waitHook != nullptr) g_waitHook();
  if (dlnow != watch->lastDown || ulnow != watch->lastUp) {
    watch->lastDown = dlnow;
    watch->lastUp = ulnow;
    watch->Stamp();
  }
  // Also bounds the waits that curl itself leaves long, such as the reply
  // that must follow an upload.
  return std::chrono::steady_clock::now() - watch->lastActivity > kStallWait ? 1 : 0;
}

int Traffic(CURL*, curl_infotype type, char*, size_t, void* clientp) {
  if (type == CURLINFO_HEADER_IN || type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_IN ||
      type == CURLINFO_DATA_OUT)
    static_cast<CFtpSession::Watch*>(clientp)->Stamp();
  return 0;
}

// One entry of a name listing: the name, without any folder part.
bool EntryIs(std::string_view entry, const char* wanted) {
  if (!entry.empty() && entry.back() == '\r') entry.remove_suffix(1);
  const auto slash = entry.find_last_of("/\\");
  if (slash != std::string_view::npos) entry.remove_prefix(slash + 1);
  const std::size_t n = std::strlen(wanted);
  return entry.size() == n && ::strncasecmp(entry.data(), wanted, n) == 0;
}

size_t ListingData(char* data, size_t size, size_t nmemb, void* clientp) {
  auto* watch = static_cast<CFtpSession::Watch*>(clientp);
  const size_t n = size * nmemb;
  watch->listed += n;
  if (watch->listed > kMaxListing) return 0;  // aborts the listing
  for (size_t i = 0; i < n; ++i) {
    if (data[i] == '\n') {
      if (EntryIs(watch->line, watch->wanted)) watch->found = true;
      watch->line.clear();
    } else {
      watch->line.push_back(data[i]);
    }
  }
  return n;
}

size_t UploadData(char* buffer, size_t size, size_t nitems, void* clientp) {
  const auto* watch = static_cast<const CFtpSession::Watch*>(clientp);
  ssize_t got = 0;
  do {
    got = ::read(watch->fd, buffer, size * nitems);
  } while (got < 0 && errno == EINTR);
  return got < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(got);
}

}  // namespace

void SetWaitHook(WaitHook hook) { g_waitHook = hook; }

CFtpSession::CFtpSession() {
  if (!CurlReady()) throw CSessionError();
  m_watch = std::make_unique<Watch>();
  m_curl = curl_easy_init();
  if (m_curl == nullptr) throw CSessionError();
}

CFtpSession::~CFtpSession() {
  // A frame that has stopped answering is not asked to say goodbye: waiting
  // for its answer to QUIT would only add another wait.
  if (m_silent && m_watch->controlFd != CURL_SOCKET_BAD) ::shutdown(m_watch->controlFd, SHUT_RDWR);
  // Ends the control connection with the handle.
  curl_easy_cleanup(m_curl);
}

void CFtpSession::Reset() {
  // Keeps the handle's live connection; forgets the last request's options.
  curl_easy_reset(m_curl);
  Watch& w = *m_watch;
  w.lastDown = w.lastUp = 0;
  w.Stamp();

  // The frame answers on the local network: no proxy from the environment.
  curl_easy_setopt(m_curl, CURLOPT_PROXY, "");
  // Only FTP, whatever a reply might suggest.
  curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "ftp");
  // The frame has an IPv4 address.
  curl_easy_setopt(m_curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  // No signals: this is the interface thread of a desktop program.
  curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
  // Anonymous login, as the frame expects.
  curl_easy_setopt(m_curl, CURLOPT_USERNAME, "anonymous");
  // Active mode: the frame connects back to the control connection's address.
  curl_easy_setopt(m_curl, CURLOPT_FTPPORT, "-");
  // Plain PORT, which every frame speaks.
  curl_easy_setopt(m_curl, CURLOPT_FTP_USE_EPRT, 0L);
  // Names are used exactly in the login directory.
  curl_easy_setopt(m_curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
  // The control socket is connected by OpenSocket, within kConnectTimeout.
  curl_easy_setopt(m_curl, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(m_curl, CURLOPT_OPENSOCKETDATA, m_watch.get());
  curl_easy_setopt(m_curl, CURLOPT_SOCKOPTFUNCTION, SocketOptions);
  curl_easy_setopt(m_curl, CURLOPT_SOCKOPTDATA, m_watch.get());
  // The greeting and the login must come within the reply bounds.
  curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(3 * kReplyWait).count()));
  // Each reply of the frame.
  curl_easy_setopt(m_curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(kReplyWait.count()));
  // The frame's connect-back for a data transfer.
  curl_easy_setopt(m_curl, CURLOPT_ACCEPTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kConnectBackWait).count()));
  // A transfer that stops moving, or barely moves.
  curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_LIMIT, kSlowestTransfer);
  curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(kStallWait.count()));
  // A whole exchange, however chatty the frame.
  curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kExchangeLimit).count()));
  // Our own watch over every wait, fed by all traffic.
  curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(m_curl, CURLOPT_XFERINFODATA, m_watch.get());
  // The debug hook only stamps traffic; nothing is printed.
  curl_easy_setopt(m_curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(m_curl, CURLOPT_DEBUGFUNCTION, Traffic);
  curl_easy_setopt(m_curl, CURLOPT_DEBUGDATA, m_watch.get());
  curl_easy_setopt(m_curl, CURLOPT_URL, m_base.c_str());
}

bool CFtpSession::Perform() {
  const CURLcode rc = curl_easy_perform(m_curl);
  if (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_FTP_ACCEPT_TIMEOUT || rc == CURLE_ABORTED_BY_CALLBACK)
    m_silent = true;
  return rc == CURLE_OK;
}

bool CFtpSession::Connect(const char* address) {
  m_base = std::string("ftp://") + address + "/";
  Reset();
  // Login only: a directory address with no body asks for nothing more.
  curl_easy_setopt(m_curl, CURLOPT_NOBODY, 1L);
  return Perform();
}

bool CFtpSession::Lists(const char* name) {
  Reset();
  Watch& w = *m_watch;
  w.wanted = name;
  w.line.clear();
  w.listed = 0;
  w.found = false;
  const std::string request = std::string("NLST ") + name;
  // A name listing of the one file, in place of listing the directory.
  curl_easy_setopt(m_curl, CURLOPT_DIRLISTONLY, 1L);
  curl_easy_setopt(m_curl, CURLOPT_CUSTOMREQUEST, request.c_str());
  curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, ListingData);
  curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, m_watch.get());
  if (!Perform()) return false;
  // A last line without its line feed.
  if (EntryIs(w.line, name)) w.found = true;
  return w.found;
}

bool CFtpSession::Delete(const char* name) {
  Reset();
  const std::string command = std::string("DELE ") + name;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> quote(
      curl_slist_append(nullptr, command.c_str()), curl_slist_free_all);
  if (!quote) return false;
  // The delete is the whole request: no transfer follows it.
  curl_easy_setopt(m_curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(m_curl, CURLOPT_QUOTE, quote.get());
  return Perform();
}

bool CFtpSession::Store(int fd, const char* name) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  std::unique_ptr<char, void (*)(void*)> escaped(curl_easy_escape(m_curl, name, 0), curl_free);
  if (!escaped) return false;
  const std::string url = m_base + escaped.get();
  Reset();
  m_watch->fd = fd;
  curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
  // STOR, in binary (curl's default type for an upload).
  curl_easy_setopt(m_curl, CURLOPT_UPLOAD, 1L);
  // The upload's time grows with the kernel; the stall bounds still hold.
  curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, 0L);
  // Streamed from the file, never held whole in memory.
  curl_easy_setopt(m_curl, CURLOPT_READFUNCTION, UploadData);
  curl_easy_setopt(m_curl, CURLOPT_READDATA, m_watch.get());
  // A file that comes up short while it is read fails the upload.
  curl_easy_setopt(m_curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
  const bool stored = Perform();
  m_watch->fd = -1;
  return stored;
}

}  // namespace ftp
