// One FTP session to the frame: its control connection and, for a listing,
// an upload or the read-back, one active-mode data connection at a time.
// The session owns every socket and applies every wait itself, in one poll
// loop. It lives for one frame operation.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "FtpReply.h"

namespace ftp {

// The frame's FTP port.
inline constexpr unsigned short kFtpPort = 21;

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

// Each reply of the frame, from the moment it is due to its last line. A
// frame on the local network answers well within this; one that does not
// has stopped answering.
inline constexpr std::chrono::seconds kReplyWait{15};
// The frame's connection back to this PC for a data transfer.
inline constexpr std::chrono::seconds kConnectBackWait{15};
// A data transfer that moves less than kSlowestTransfer a second for this
// long has stalled: even a floppy disk moves thirty times as much.
inline constexpr std::chrono::seconds kStallWait{15};
inline constexpr std::size_t kSlowestTransfer = 1024;  // bytes per second
// The reply that follows an upload comes once the frame has written the
// whole kernel to its own disk, which takes longer than any other reply.
inline constexpr std::chrono::seconds kStoreReplyWait{120};
// The answer to QUIT decides nothing; it is waited for only briefly.
inline constexpr std::chrono::seconds kQuitWait{2};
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
};

// What a session is handed by whoever makes it.
struct Settings {
  Limits limits;
  // A descriptor that becomes readable, and stays so, once the program must
  // end: a session then stops at once, and an upload that the frame has not
  // confirmed is reset, so that the frame never takes its part for the
  // whole kernel. -1 for none.
  int endFd = -1;
  // Run between the connect call and the first look at its outcome; a test
  // holds the thread up there as a loaded machine would.
  std::function<void()> afterConnect{};
};

// Whether one line of a name listing names `wanted`: the line itself, or
// its last blank-separated field (a long listing in Unix or DOS form), with
// any folder part removed.
bool ListingNames(std::string_view line, std::string_view wanted);

class CFtpSession {
 public:
  // Throws CSessionError when no socket can be had for the session.
  explicit CFtpSession(const Settings& settings);
  ~CFtpSession();
  CFtpSession(const CFtpSession&) = delete;
  CFtpSession& operator=(const CFtpSession&) = delete;

  // Connects to port 21 of `address` and logs in anonymously.
  bool Connect(const char* address);

  // Asks for a listing of `name` in the login directory (NLST; a frame that
  // refuses it is asked once more for a long listing, LIST); true when an
  // entry of the listing is that name.
  bool Lists(const char* name);

  // Deletes `name` in the login directory; true when the frame did.
  bool Delete(const char* name);

  // Stores the bytes read from `fd` (from its start) as `name` in binary;
  // true when the frame took every byte and confirmed it.
  bool Store(int fd, const char* name);

  // Reads `name` back from the frame: true when it holds the bytes of `fd`.
  // Also true, leaving the upload's confirmation standing, when the frame
  // refuses to send it after it told the right size or refused to tell
  // one, and when it ended the session in order before answering SIZE.
  bool ReadsBack(int fd, const char* name);

 private:
  using Clock = std::chrono::steady_clock;
  enum class Woke : std::uint8_t { Nothing, Extra, TimedOut, Failed };
  // Whether a mark ("150", "120") is the answer awaited, or only comes
  // before it.
  enum class Marks : std::uint8_t { Answer, Skip };

  Woke PollOnce(int extraFd, short extraEvents, Clock::time_point deadline);
  std::optional<Reply> AwaitReply(Clock::time_point deadline, Marks marks);
  bool Send(const std::string& command, Clock::time_point deadline);
  std::optional<Reply> Command(const std::string& command);
  bool ReadControl();

  // Active mode.
  int Listen();
  int AcceptFromFrame(int listener, std::optional<Reply>& early);
  int OpenTransfer(const std::string& command, std::optional<Reply>& refusal);

  // A data transfer from the frame, handed to `take` piece by piece; false
  // when `take` refuses a piece or the transfer fails. A final reply that
  // comes meanwhile is left in `final`. Done at the frame's end of the
  // data, or once `whole` says every byte due came and the frame has
  // confirmed the transfer.
  template <typename Take, typename Whole>
  bool Receive(int data, std::optional<Reply>& final, Take take, Whole whole);
  bool FinalReply(std::optional<Reply> early, Clock::time_point deadline);
  bool Listing(const std::string& command, const char* name, bool* refused);
  bool SendKernel(int data, int fd, std::size_t size, std::optional<Reply>& final, Clock::time_point& replyDue);

  void SayGoodbye();

  Settings m_settings;
  int m_control = -1;
  in_addr m_frame{};
  CReplyParser m_replies;
  bool m_controlClosed = false;
  bool m_frameClosed = false;  // the frame ended the control connection in order
  bool m_silent = false;  // a wait on the frame ran out, or the frame broke off
  bool m_ended = false;   // the program was told to end
};

}  // namespace ftp
