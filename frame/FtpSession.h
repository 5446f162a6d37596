// One FTP session to the frame: a curl handle that stands for the session
// and its one control connection. It lives for one frame operation.
#pragma once

#include <chrono>
#include <memory>
#include <string>

typedef void CURL;

namespace ftp {

// Establishing the TCP connection to the frame: one attempt, this long.
inline constexpr std::chrono::milliseconds kConnectTimeout{1};
// Every later wait: the greeting, each reply, the frame's connect-back for
// a data transfer, a transfer that stalls. A frame on the local network
// answers well within this; one that does not has stopped answering.
inline constexpr std::chrono::seconds kReplyWait{15};
inline constexpr std::chrono::seconds kConnectBackWait{15};
inline constexpr std::chrono::seconds kStallWait{15};
// A transfer slower than this for kStallWait has stalled: even a floppy
// disk moves thirty times as much.
inline constexpr long kSlowestTransfer = 1024;  // bytes per second
// The longest exchange without a kernel upload in it (the login, a
// listing, the delete): a frame that keeps talking without ever finishing
// one has stopped answering too. An upload has no such limit: its time
// grows with the kernel.
inline constexpr std::chrono::seconds kExchangeLimit{4 * kReplyWait};
// A listing longer than this is no answer to a request for one name.
inline constexpr std::size_t kMaxListing = 1u << 20;

// Called now and then while an operation waits on the frame, so that the
// caller's window can keep painting; nullptr for none.
using WaitHook = void (*)();
void SetWaitHook(WaitHook hook);

class CFtpSession {
 public:
  // Throws CSessionError when curl cannot be set up.
  CFtpSession();
  ~CFtpSession();
  CFtpSession(const CFtpSession&) = delete;
  CFtpSession& operator=(const CFtpSession&) = delete;

  // Connects to port 21 of `address` and logs in anonymously.
  bool Connect(const char* address);

  // Asks for a listing of `name` in the login directory; true when an entry
  // of the listing is that name (without regard to case, folder ignored).
  bool Lists(const char* name);

  // Deletes `name` in the login directory; true when the frame did.
  bool Delete(const char* name);

  // Stores the bytes read from `fd` as `name` in binary; true when the
  // frame confirmed the whole file.
  bool Store(int fd, const char* name);

  struct Watch;  // what the socket and progress callbacks share

 private:
  bool Perform();
  void Reset();

  CURL* m_curl = nullptr;
  std::string m_base;  // ftp://address/
  std::unique_ptr<Watch> m_watch;
  bool m_silent = false;  // a wait on the frame ran out
};

}  // namespace ftp
