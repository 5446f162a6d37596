// One FTP session to the frame: a curl handle that stands for the session
// and its one control connection. It lives for one frame operation.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

typedef void CURL;

namespace ftp {

// Establishing the TCP connection to the frame: one attempt, this long.
inline constexpr std::chrono::milliseconds kConnectTimeout{1};
// The old operator PC measured that time-out with the system clock, which
// ticks 64 times a second: a wait there cannot end before the tick that
// follows its start. A connect may therefore complete until the end of the
// first tick, and no later; a LAN with a few milliseconds of round trip
// still connects, a link of tens of milliseconds does not.
inline constexpr std::chrono::microseconds kClockTick{15625};
inline constexpr std::chrono::microseconds kConnectDeadline =
    ((std::chrono::duration_cast<std::chrono::microseconds>(kConnectTimeout) + kClockTick -
      std::chrono::microseconds{1}) /
     kClockTick) *
    kClockTick;

// Every later wait: the greeting, each reply, the frame's connect-back for
// a data transfer, a transfer that stalls. A frame on the local network
// answers well within this; one that does not has stopped answering.
inline constexpr std::chrono::seconds kReplyWait{15};
inline constexpr std::chrono::seconds kConnectBackWait{15};
inline constexpr std::chrono::seconds kStallWait{15};
// The reply that follows an upload comes once the frame has written the
// whole kernel to its own disk, which takes longer than any other reply.
inline constexpr std::chrono::seconds kStoreReplyWait{120};
// The answer to QUIT decides nothing; it is waited for only briefly.
inline constexpr std::chrono::seconds kQuitWait{2};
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
// The anonymous login's password: the usual one, an address that reaches
// nobody. A frame that wants one (as RFC 959 asks) gets it.
inline constexpr char kAnonymousPassword[] = "ftp@example.com";

// The limits of a session. The program runs on the defaults; a test of
// something other than the waits themselves may shorten them, and one on a
// sped-up clock keeps the connect deadline in real time.
struct Limits {
  std::chrono::microseconds connect = kConnectDeadline;
  std::chrono::milliseconds reply = kReplyWait;
  std::chrono::milliseconds connectBack = kConnectBackWait;
  std::chrono::milliseconds stall = kStallWait;
  std::chrono::milliseconds storeReply = kStoreReplyWait;
  std::chrono::milliseconds quit = kQuitWait;
  std::chrono::milliseconds exchange = kExchangeLimit;
};

// The waits that sessions begun from now on use; returns those before.
Limits SetLimits(const Limits& limits);

// Called now and then while an operation waits on the frame, so that the
// caller's window can keep painting; nullptr for none.
using WaitHook = void (*)();
void SetWaitHook(WaitHook hook);

// Whether one line of a name listing names `wanted`: the line itself, or
// its last blank-separated field (a long listing in Unix or DOS form), with
// any folder part removed.
bool ListingNames(std::string_view line, std::string_view wanted);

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
  // of the listing is that name.
  bool Lists(const char* name);

  // Deletes `name` in the login directory; true when the frame did.
  bool Delete(const char* name);

  // Stores the bytes read from `fd` as `name` in binary; true when the
  // frame took every byte, closed the data connection and confirmed.
  bool Store(int fd, const char* name);

  struct Watch;  // what the socket and progress callbacks share

 private:
  bool Perform();
  void Reset();
  void SayGoodbye();

  CURL* m_curl = nullptr;
  std::string m_base;  // ftp://address/
  std::unique_ptr<Watch> m_watch;
  bool m_silent = false;  // a wait on the frame ran out
};

}  // namespace ftp
