// How a transfer that its socket keeps up with calls into the system: it
// goes straight on from one send (or read) to the next, looks at its
// sockets about once a millisecond besides the looks a full queue (or an
// empty one) asks for, and counts what the frame has not acknowledged about
// once a drain step, not once a piece. Wrappers of this program count the
// calls of the test's own thread and hand each one on.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstdarg>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "BrokenFrame.h"
#include "FtpSession.h"
#include "TestSupport.h"

namespace {

struct Calls {
  long polls = 0;
  long unacknowledgedCounts = 0;
  long sends = 0;
  long sendsCutShort = 0;  // the queue took less than all it was offered
  long reads = 0;
  long readsShort = 0;  // less than a full buffer, or nothing yet
  // Once the test's thread has sent this many times, the end is told.
  long endAfterSends = -1;
  int endFd = -1;
};

thread_local bool counting = false;
thread_local Calls calls;

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int ppoll(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask) {
  static const auto next = Next<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)>("ppoll");
  if (counting) ++calls.polls;
  return next(fds, n, timeout, mask);
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  static const auto next = Next<int (*)(int, unsigned long, void*)>("ioctl");
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (counting && request == SIOCOUTQ) ++calls.unacknowledgedCounts;
  return next(fd, request, arg);
}

extern "C" ssize_t send(int fd, const void* data, std::size_t size, int flags) {
  static const auto next = Next<ssize_t (*)(int, const void*, std::size_t, int)>("send");
  const ssize_t put = next(fd, data, size, flags);
  if (counting) {
    ++calls.sends;
    if (put < static_cast<ssize_t>(size)) ++calls.sendsCutShort;
    if (calls.sends == calls.endAfterSends) {
      const std::uint64_t one = 1;
      if (::write(calls.endFd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) std::abort();
    }
  }
  return put;
}

extern "C" ssize_t recv(int fd, void* data, std::size_t size, int flags) {
  static const auto next = Next<ssize_t (*)(int, void*, std::size_t, int)>("recv");
  const ssize_t got = next(fd, data, size, flags);
  if (counting) {
    ++calls.reads;
    if (got < static_cast<ssize_t>(size)) ++calls.readsShort;
  }
  return got;
}

namespace {

using testsupport::BrokenFrame;
using testsupport::Fault;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kKernelSize = 16u << 20;  // 256 pieces

// The calls of `work` on this thread, and how many whole milliseconds it
// took, rounded up.
template <typename Work>
Calls Counted(Work work, long* ms, const Calls& start = {}) {
  calls = start;
  const auto began = Clock::now();
  counting = true;
  work();
  counting = false;
  *ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count() + 1;
  return calls;
}

class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::WriteFile(m_dir.File("zarnovek.bin"), std::string(kKernelSize, 'k'));
    m_fd = ::open(m_dir.File("zarnovek.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(m_fd, 0);
  }
  void TearDown() override { ::close(m_fd); }

  testsupport::TempDir m_dir;
  int m_fd = -1;
};

// The commands around the transfer (TYPE I, PORT, the transfer's own, the
// accept, the final reply, the steps that wait for the last
// acknowledgements) take a few looks of their own.
constexpr long kLooksAround = 16;

TEST_F(Transfer, AnUploadThatItsSocketKeepsUpWithIsNotLookedAtPieceByPiece) {
  BrokenFrame peer(Fault::None);
  ftp::CFtpSession session(ftp::Settings{testsupport::ShortLimits()});
  ASSERT_TRUE(session.Connect(peer.Address().c_str()));
  bool stored = false;
  long ms = 0;
  const Calls c = Counted([&] { stored = session.Store(m_fd, "zarnovek.bin"); }, &ms);
  EXPECT_TRUE(stored);
  EXPECT_EQ(peer.StoredBytes(), kKernelSize);
  ASSERT_GE(c.sends, static_cast<long>(kKernelSize / kPiece));
  // A look after each send the queue cut short, one a millisecond besides
  // (and one after each look that ran out).
  EXPECT_LE(c.polls, c.sendsCutShort + 2 * ms + kLooksAround)
      << c.sends << " sends in " << ms << " ms";
  // What the frame acknowledged is counted once a drain step (5 ms), and
  // a few times while the last bytes are on their way.
  EXPECT_LE(c.unacknowledgedCounts, ms / 5 + kLooksAround) << c.sends << " sends in " << ms << " ms";
}

TEST_F(Transfer, AReadBackThatItsSocketKeepsUpWithIsNotLookedAtPieceByPiece) {
  BrokenFrame peer(Fault::None);
  ftp::CFtpSession session(ftp::Settings{testsupport::ShortLimits()});
  ASSERT_TRUE(session.Connect(peer.Address().c_str()));
  ASSERT_TRUE(session.Store(m_fd, "zarnovek.bin"));
  bool same = false;
  long ms = 0;
  const Calls c = Counted([&] { same = session.ReadsBack(m_fd, "zarnovek.bin"); }, &ms);
  EXPECT_TRUE(same);
  ASSERT_GE(c.reads, static_cast<long>(kKernelSize / kPiece));
  // A look after each read that found less than a full buffer, one a
  // millisecond besides.
  EXPECT_LE(c.polls, c.readsShort + 2 * ms + kLooksAround) << c.reads << " reads in " << ms << " ms";
}

// Going straight on from send to send, the upload still looks at the
// program's end: told to end, it resets the connection long before the
// kernel's end, and says no goodbye.
TEST_F(Transfer, AnUploadThatItsSocketKeepsUpWithStillEndsWhenTold) {
  BrokenFrame peer(Fault::None);
  const int end = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(end, 0);
  {
    ftp::Settings settings{testsupport::ShortLimits()};
    settings.endFd = end;
    ftp::CFtpSession session(settings);
    ASSERT_TRUE(session.Connect(peer.Address().c_str()));
    Calls start;
    // TYPE I, PORT and STOR, then a few pieces of the kernel.
    start.endAfterSends = 3 + 8;
    start.endFd = end;
    bool stored = true;
    long ms = 0;
    Counted([&] { stored = session.Store(m_fd, "zarnovek.bin"); }, &ms, start);
    EXPECT_FALSE(stored);
  }
  ::close(end);
  for (int i = 0; i < 100 && peer.UploadEnd() == testsupport::DataEnd::Unseen; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(peer.UploadEnd(), testsupport::DataEnd::Reset);
  EXPECT_LT(peer.StoredBytes(), kKernelSize);
  EXPECT_EQ(peer.Count("QUIT"), 0);
}

}  // namespace
