#include "FtpSession.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "AsciiName.h"
#include "SessionError.h"

namespace ftp {

using Clock = std::chrono::steady_clock;

struct CFtpSession::Watch {
  Limits limits;

  // The one control connection of the session; a second one is refused so
  // that the frame sees one login per operation.
  bool controlOpened = false;
  curl_socket_t controlFd = CURL_SOCKET_BAD;  // ours until curl closes it
  in_addr frame{};                            // where the control connection goes

  // The data connection of the transfer under way, once accepted from the
  // frame; a connection from any other address is refused.
  curl_socket_t dataFd = CURL_SOCKET_BAD;
  bool dataRefused = false;

  // Anything that moves, on either connection, proves the frame is alive.
  Clock::time_point lastActivity{};
  curl_off_t lastDown = 0;
  curl_off_t lastUp = 0;

  // The listing under way.
  const char* wanted = nullptr;
  std::string line;
  std::size_t listed = 0;
  bool found = false;

  // The upload under way.
  int fd = -1;
  curl_off_t size = 0;   // what the kernel file holds
  curl_off_t given = 0;  // what curl has taken of it
  bool delivered = false;

  void Stamp() { lastActivity = Clock::now(); }
};

namespace {

using std::chrono::milliseconds;

// How often the confirmation of an upload looks at its sockets.
constexpr milliseconds kPollStep{50};

WaitHook g_waitHook = nullptr;
Limits g_limits;

void CallWaitHook() {
  if (g_waitHook != nullptr) g_waitHook();
}

long Seconds(milliseconds ms) { return static_cast<long>((ms.count() + 999) / 1000); }
long Millis(milliseconds ms) { return static_cast<long>(ms.count()); }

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

// curl 7.88.0 and 7.88.1 call connect() on a socket that the open-socket
// callback reports as already connected; other versions do not.
bool CurlConnectsAgain() {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  return v != nullptr && v->version_num >= 0x075800 && v->version_num < 0x075900;
}

// A single TCP connect that must complete within `within`.
bool ConnectWithin(int fd, const sockaddr* addr, socklen_t len, std::chrono::microseconds within) {
  const auto deadline = Clock::now() + within;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  if (::connect(fd, addr, len) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  int ready = 0;
  do {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const timespec limit{static_cast<time_t>(left.count() / 1000000000),
                         static_cast<long>(left.count() % 1000000000)};
    ready = ::ppoll(&p, 1, &limit, nullptr);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  int error = 0;
  socklen_t elen = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &elen) != 0 || error != 0) return false;
  // The handshake is done. A curl that will call connect() once more gets
  // the socket as it is: Linux answers that call with 0, because it is the
  // first to collect the result. Any other curl trusts the callback and
  // never connects, so the result is collected here, and a socket that the
  // system already counts as connected (EISCONN) is connected too.
  if (CurlConnectsAgain()) return true;
  return ::connect(fd, addr, len) == 0 || errno == EISCONN;
}

curl_socket_t OpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  auto* watch = static_cast<CFtpSession::Watch*>(clientp);
  if (address->family != AF_INET) return CURL_SOCKET_BAD;
  sockaddr_in sin{};
  std::memcpy(&sin, &address->addr, sizeof sin);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  // The active-mode listener (port 0): curl binds and listens on it itself.
  if (purpose != CURLSOCKTYPE_IPCXN || sin.sin_port == 0) return fd;
  // Linux takes a connect to 0.0.0.0 to this machine; it is no frame's
  // address, and the kernel on this PC is not the one to replace.
  const bool anyAddress = sin.sin_addr.s_addr == htonl(INADDR_ANY);
  if (watch->controlOpened || anyAddress ||
      !ConnectWithin(fd, &address->addr, static_cast<socklen_t>(address->addrlen), watch->limits.connect)) {
    watch->controlOpened = true;
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  watch->controlOpened = true;
  watch->controlFd = fd;
  watch->frame = sin.sin_addr;
  watch->Stamp();
  return fd;
}

// Whether the peer of an accepted data connection is the frame itself.
bool FromFrame(curl_socket_t fd, const in_addr& frame) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
         peer.sin_family == AF_INET && peer.sin_addr.s_addr == frame.s_addr;
}

int SocketOptions(void* clientp, curl_socket_t fd, curlsocktype purpose) {
  auto* watch = static_cast<CFtpSession::Watch*>(clientp);
  if (purpose == CURLSOCKTYPE_ACCEPT) {
    // Anyone on the segment can connect to an active-mode port; only the
    // frame may deliver a listing or take the kernel.
    if (!FromFrame(fd, watch->frame)) {
      watch->dataRefused = true;
      return CURL_SOCKOPT_ERROR;
    }
    watch->dataFd = fd;
    return CURL_SOCKOPT_OK;
  }
  return fd == watch->controlFd ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

// Lets the session know when the control socket stops being ours, so that
// a number the system may already have given to another file is never used.
int CloseSocket(void* clientp, curl_socket_t fd) {
  auto* watch = static_cast<CFtpSession::Watch*>(clientp);
  if (fd == watch->controlFd) watch->controlFd = CURL_SOCKET_BAD;
  if (fd == watch->dataFd) watch->dataFd = CURL_SOCKET_BAD;
  return ::close(fd);
}

int Progress(void* clientp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* watch = static_cast<CFtpSession::Watch*>(clientp);
  CallWaitHook();
  if (dlnow != watch->lastDown || ulnow != watch->lastUp) {
    watch->lastDown = dlnow;
    watch->lastUp = ulnow;
    watch->Stamp();
  }
  // Also bounds the waits that curl itself leaves long.
  return Clock::now() - watch->lastActivity > watch->limits.stall ? 1 : 0;
}

int Traffic(CURL*, curl_infotype type, char*, size_t, void* clientp) {
  if (type == CURLINFO_HEADER_IN || type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_IN ||
      type == CURLINFO_DATA_OUT)
    static_cast<CFtpSession::Watch*>(clientp)->Stamp();
  return 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view WithoutFolder(std::string_view s) {
  const auto slash = s.find_last_of("/\\");
  if (slash != std::string_view::npos) s.remove_prefix(slash + 1);
  return s;
}

size_t ListingData(char* data, size_t size, size_t nmemb, void* clientp) {
  auto* watch = static_cast<CFtpSession::Watch*>(clientp);
  const size_t n = size * nmemb;
  watch->listed += n;
  if (watch->listed > kMaxListing) return 0;  // aborts the listing
  for (size_t i = 0; i < n; ++i) {
    if (data[i] == '\n') {
      if (ListingNames(watch->line, watch->wanted)) watch->found = true;
      watch->line.clear();
    } else {
      watch->line.push_back(data[i]);
    }
  }
  return n;
}

bool SocketFailed(int fd) {
  int error = 0;
  socklen_t len = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0;
}

// After the last byte: the frame has the whole kernel only when it has
// acknowledged every byte and closed the data connection itself. A frame
// that stops reading short and closes resets the connection instead. The
// bytes still queued here drain as the frame reads; each drop counts as
// progress, so a slow but steady frame is not taken for a stalled one.
bool ConfirmDelivery(CFtpSession::Watch& w) {
  const int fd = w.dataFd;
  if (fd == CURL_SOCKET_BAD || ::shutdown(fd, SHUT_WR) != 0) return false;
  w.Stamp();
  int queued = -1;
  bool closedByFrame = false;
  while (true) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(kPollStep.count()));
    CallWaitHook();
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && !closedByFrame) {
      char sink[4096];
      const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0) closedByFrame = true;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;  // reset
    }
    int now = 0;
    if (::ioctl(fd, SIOCOUTQ, &now) != 0) return false;
    // Read after the queue: a reset empties the queue and leaves its error.
    if (SocketFailed(fd)) return false;
    if (closedByFrame && now == 0) return true;
    if (queued < 0 || now < queued) {
      queued = now;
      w.Stamp();
    }
    if (Clock::now() - w.lastActivity > w.limits.stall) return false;
  }
}

// Waits up to `limit` for something to read on `fd` (a reply, or the
// frame's close), keeping the caller's windows painted; false when nothing
// came, or the socket failed.
bool AwaitReadable(int fd, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(kPollStep.count()));
    CallWaitHook();
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

// The frame's reply to the upload comes once the kernel is on its disk; it
// has its own, longer bound, which curl's own wait for it would cut short.
bool AwaitStoreReply(const CFtpSession::Watch& w) {
  return w.controlFd != CURL_SOCKET_BAD && AwaitReadable(w.controlFd, w.limits.storeReply);
}

size_t UploadData(char* buffer, size_t size, size_t nitems, void* clientp) {
  auto* watch = static_cast<CFtpSession::Watch*>(clientp);
  ssize_t got = 0;
  do {
    got = ::read(watch->fd, buffer, size * nitems);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return CURL_READFUNC_ABORT;
  watch->given += got;
  // A kernel that changes length while it is read is not the kernel.
  if (watch->given > watch->size) return CURL_READFUNC_ABORT;
  if (got > 0) return static_cast<size_t>(got);
  if (watch->given != watch->size) return CURL_READFUNC_ABORT;
  if (!ConfirmDelivery(*watch) || !AwaitStoreReply(*watch)) return CURL_READFUNC_ABORT;
  watch->delivered = true;
  watch->Stamp();
  return 0;
}

}  // namespace

Limits SetLimits(const Limits& limits) {
  const Limits before = g_limits;
  g_limits = limits;
  return before;
}

void SetWaitHook(WaitHook hook) { g_waitHook = hook; }

bool ListingNames(std::string_view line, std::string_view wanted) {
  line = Trimmed(line);
  if (names::SameName(WithoutFolder(line), wanted)) return true;
  const auto blank = line.find_last_of(" \t");
  return blank != std::string_view::npos && names::SameName(WithoutFolder(line.substr(blank + 1)), wanted);
}

CFtpSession::CFtpSession() {
  if (!CurlReady()) throw CSessionError();
  m_watch = std::make_unique<Watch>();
  m_watch->limits = g_limits;
  m_curl = curl_easy_init();
  if (m_curl == nullptr) throw CSessionError();
}

CFtpSession::~CFtpSession() {
  SayGoodbye();
  // Ends the control connection with the handle.
  curl_easy_cleanup(m_curl);
}

// The goodbye decides nothing, so it is said here, with a short wait of its
// own: curl's would be a full reply wait, set when the last request began.
// A frame that has stopped answering is not asked at all. The connection is
// then shut, so that curl's own QUIT fails here at once and never reaches
// the frame. The socket is touched only while it is still ours.
void CFtpSession::SayGoodbye() {
  const curl_socket_t fd = m_watch->controlFd;
  if (fd == CURL_SOCKET_BAD) return;
  static constexpr char kQuit[] = "QUIT\r\n";
  if (!m_silent && ::send(fd, kQuit, sizeof kQuit - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kQuit - 1)) {
    AwaitReadable(fd, m_watch->limits.quit);
    char sink[512];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }
  ::shutdown(fd, SHUT_RDWR);
}

void CFtpSession::Reset() {
  // Keeps the handle's live connection; forgets the last request's options.
  curl_easy_reset(m_curl);
  Watch& w = *m_watch;
  const Limits& l = w.limits;
  w.lastDown = w.lastUp = 0;
  w.dataFd = CURL_SOCKET_BAD;
  w.dataRefused = false;
  w.Stamp();

  // The frame answers on the local network: no proxy from the environment.
  curl_easy_setopt(m_curl, CURLOPT_PROXY, "");
  // Only FTP, whatever a reply might suggest.
  curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "ftp");
  // The frame has an IPv4 address.
  curl_easy_setopt(m_curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  // No signals: this is the interface thread of a desktop program.
  curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
  // Anonymous login, as the frame expects, with a password for a frame that
  // refuses an empty one.
  curl_easy_setopt(m_curl, CURLOPT_USERNAME, "anonymous");
  curl_easy_setopt(m_curl, CURLOPT_PASSWORD, kAnonymousPassword);
  // Active mode: the frame connects back to the control connection's address.
  curl_easy_setopt(m_curl, CURLOPT_FTPPORT, "-");
  // Plain PORT, which every frame speaks.
  curl_easy_setopt(m_curl, CURLOPT_FTP_USE_EPRT, 0L);
  // Names are used exactly in the login directory.
  curl_easy_setopt(m_curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
  // The control socket is connected by OpenSocket within the connect
  // limit; the data connection is checked as it is accepted.
  curl_easy_setopt(m_curl, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(m_curl, CURLOPT_OPENSOCKETDATA, m_watch.get());
  curl_easy_setopt(m_curl, CURLOPT_SOCKOPTFUNCTION, SocketOptions);
  curl_easy_setopt(m_curl, CURLOPT_SOCKOPTDATA, m_watch.get());
  curl_easy_setopt(m_curl, CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
  curl_easy_setopt(m_curl, CURLOPT_CLOSESOCKETDATA, m_watch.get());
  // The greeting and the login must come within the reply bounds.
  curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT_MS, Millis(3 * l.reply));
  // Each reply of the frame.
  curl_easy_setopt(m_curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, Seconds(l.reply));
  // The frame's connect-back for a data transfer.
  curl_easy_setopt(m_curl, CURLOPT_ACCEPTTIMEOUT_MS, Millis(l.connectBack));
  // A transfer that stops moving, or barely moves.
  curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_LIMIT, kSlowestTransfer);
  curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_TIME, Seconds(l.stall));
  // A whole exchange, however chatty the frame.
  curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, Millis(l.exchange));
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
  // A refused data connection is the frame's own fault no more than ours:
  // the frame is still talking and may be told goodbye.
  if (!m_watch->dataRefused &&
      (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_FTP_ACCEPT_TIMEOUT || rc == CURLE_ABORTED_BY_CALLBACK))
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
  if (ListingNames(w.line, name)) w.found = true;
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
  Watch& w = *m_watch;
  w.fd = fd;
  w.size = static_cast<curl_off_t>(st.st_size);
  w.given = 0;
  w.delivered = false;
  curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
  // STOR, in binary (curl's default type for an upload).
  curl_easy_setopt(m_curl, CURLOPT_UPLOAD, 1L);
  // The upload's time grows with the kernel; the stall bounds still hold.
  curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, 0L);
  // Streamed from the file, never held whole in memory.
  curl_easy_setopt(m_curl, CURLOPT_READFUNCTION, UploadData);
  curl_easy_setopt(m_curl, CURLOPT_READDATA, m_watch.get());
  // No size is given: curl then asks UploadData again after the last
  // byte has left, which is where the delivery is confirmed, and where a
  // file that has changed its length fails the upload.
  const bool stored = Perform() && w.delivered;
  w.fd = -1;
  return stored;
}

}  // namespace ftp
