// The lock that keeps two installs off one frame: shared by every process
// on the PC, gone with its holder however the holder ends.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "FrameLock.h"
#include "FrameTarget.h"
#include "InstallDoubles.h"
#include "InstallSequence.h"
#include "TestSupport.h"

namespace {

using testsupport::FrameAt;
using testsupport::FrameSimulator;
using testsupport::UniqueLoopbackAddress;

bool Free(const std::string& address) {
  const int fd = framelock::Take(address.c_str());
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(FrameLock, TwoHoldersOfOneAddressExcludeEachOther) {
  const std::string address = UniqueLoopbackAddress();
  const std::string other = UniqueLoopbackAddress();
  CFrameTarget first = FrameAt(address);
  CFrameTarget second = FrameAt(address);
  CFrameTarget elsewhere = FrameAt(other);
  ASSERT_EQ(first.LockFrame(), CFrameResults::kLockTaken);
  EXPECT_EQ(second.LockFrame(), CFrameResults::kLockBusy);
  EXPECT_EQ(framelock::Take(address.c_str()), framelock::kBusy);
  // The holder asking again keeps what it has.
  EXPECT_EQ(first.LockFrame(), CFrameResults::kLockTaken);
  EXPECT_EQ(elsewhere.LockFrame(), CFrameResults::kLockTaken);
  first.UnlockFrame();
  EXPECT_EQ(second.LockFrame(), CFrameResults::kLockTaken);
  EXPECT_EQ(first.LockFrame(), CFrameResults::kLockBusy);
}

TEST(FrameLock, MovesWithTheAddress) {
  const std::string a = UniqueLoopbackAddress();
  const std::string b = UniqueLoopbackAddress();
  CFrameTarget target = FrameAt(a);
  ASSERT_EQ(target.LockFrame(), CFrameResults::kLockTaken);
  const auto o = testsupport::ParseAddress(b);
  target.SetAddress(o.b[0], o.b[1], o.b[2], o.b[3]);
  ASSERT_EQ(target.LockFrame(), CFrameResults::kLockTaken);
  EXPECT_TRUE(Free(a));
  EXPECT_FALSE(Free(b));
}

// A holder in a child process: busy for this one while the child lives,
// free as soon as it has died, by its own hand or by a signal it cannot
// catch.
TEST(FrameLock, GoesWithItsHolderHoweverItDies) {
  enum class End { Exit, Kill };
  for (const End end : {End::Exit, End::Kill}) {
    const std::string address = UniqueLoopbackAddress();
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int fd = framelock::Take(address.c_str());
      const char byte = fd >= 0 ? 'y' : 'n';
      (void)!::write(ready[1], &byte, 1);
      char wait;
      (void)!::read(go[0], &wait, 1);  // until told, or killed
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    EXPECT_EQ(framelock::Take(address.c_str()), framelock::kBusy);
    if (end == End::Kill)
      ::kill(child, SIGKILL);
    else
      (void)!::write(go[1], "x", 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(end == End::Kill ? WIFSIGNALED(status) : WIFEXITED(status), true);
    EXPECT_TRUE(Free(address)) << (end == End::Kill ? "killed" : "exited");
    ::close(ready[0]);
    ::close(go[1]);
  }
}

// Another user's process neither takes a held lock away nor is let past it.
TEST(FrameLock, HoldsAgainstAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string address = UniqueLoopbackAddress();
  CFrameTarget mine = FrameAt(address);
  ASSERT_EQ(mine.LockFrame(), CFrameResults::kLockTaken);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    ::_exit(framelock::Take(address.c_str()) == framelock::kBusy ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(framelock::Take(address.c_str()), framelock::kBusy);
}

// A run that finds the frame busy connects to it not even once, and says
// so in its one box; once the other install has let go, a run goes to the
// frame again.
TEST(FrameLock, ABusyFrameIsNotTouched) {
  FrameSimulator sim("both");
  CFrameTarget other = FrameAt(sim.Address());
  ASSERT_EQ(other.LockFrame(), CFrameResults::kLockTaken);
  CFrameTarget target = FrameAt(sim.Address());
  testsupport::KnownAddress frame(target);
  testsupport::OkOperator op;
  install::RunInstall(frame, op);
  EXPECT_EQ(op.box, "Another install to the frame at " + sim.Address() +
                        " is running on this PC.\nWait until it has ended, then try again.\n");
  EXPECT_EQ(sim.Count("CONNECT"), 0);
  EXPECT_EQ(testsupport::ReadFile(sim.Disk() + "/zarnovek.bin"), "old kernel zarnovek.bin\n");

  other.UnlockFrame();
  testsupport::OkOperator again;
  install::RunInstall(frame, again);
  EXPECT_GT(sim.Count("CONNECT"), 0);
  // The run let go of the lock once its box had been shown.
  EXPECT_TRUE(Free(sim.Address()));
}

}  // namespace
