// The new kernel on its way from drive A: to the frame: where drive A: is
// on a desktop, and the private copy that is read through before the
// frame's kernel is deleted.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/valgrind.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "DosDrive.h"
#include "FrameTarget.h"
#include "InstallDoubles.h"
#include "InstallSequence.h"
#include "TestSupport.h"

namespace {

using testsupport::FrameSimulator;
using testsupport::ScopedEnv;
using testsupport::TempDir;

constexpr std::size_t kFloppy = 1474560;
const std::string kOldKernel = "old kernel zarnovek.bin\n";

// The bytes bad_medium.py serves.
std::string MediumBytes(std::size_t size) {
  std::string k(size, '\0');
  for (std::size_t i = 0; i < size; ++i) k[i] = static_cast<char>((i * 7) & 0xFF);
  return k;
}

// The status `pid` ended with, once it has ended within `bound`.
std::optional<int> EndsWithin(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// How many processes of this mount namespace, `program` and this test
// aside, wait where no signal reaches them (the D state).
int WaitingInThisNamespace(pid_t program) {
  const auto ns = std::filesystem::read_symlink("/proc/self/ns/mnt");
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    std::error_code error;
    if (pid == program || pid == ::getpid() || std::filesystem::read_symlink(entry.path() / "ns/mnt", error) != ns)
      continue;
    // "pid (comm) S ...": the state follows the last parenthesis.
    const std::string stat = testsupport::ReadFile(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'D') ++n;
  }
  return n;
}

// A medium that stops answering: every request (`hang` "1") or every read
// (`hang` "read"). `waiting`, when given, is made once a request hangs.
std::unique_ptr<testsupport::BadMedium> HungMedium(const char* hang, const std::string& waiting = "") {
  const ScopedEnv how("BAD_MEDIUM_HANG", hang);
  const ScopedEnv mark("BAD_MEDIUM_WAITING", waiting.empty() ? nullptr : waiting.c_str());
  // Mounted by bad_medium.py in a folder of its own under TMPDIR, here
  // where a desktop mounts media, in the test's mount namespace.
  std::filesystem::create_directories("/media/operator");
  const ScopedEnv tmp("TMPDIR", "/media/operator");
  return std::make_unique<testsupport::BadMedium>(kFloppy, kFloppy);
}

// A sound medium that answers nothing until `after` from the first time it
// is asked.
std::unique_ptr<testsupport::BadMedium> SlowMedium(std::chrono::milliseconds after) {
  const std::string seconds = std::to_string(static_cast<double>(after.count()) / 1000.0);
  const ScopedEnv how("BAD_MEDIUM_ANSWER_AFTER", seconds.c_str());
  std::filesystem::create_directories("/media/operator");
  const ScopedEnv tmp("TMPDIR", "/media/operator");
  return std::make_unique<testsupport::BadMedium>(kFloppy, kFloppy);
}

// One install against the simulator; the box it ends with.
std::string Install(FrameSimulator& sim, testsupport::OkOperator& op) {
  CFrameTarget target = testsupport::FrameAt(sim.Address());
  testsupport::KnownAddress frame(target);
  install::RunInstall(frame, op);
  return op.box;
}

TEST(MountPoints, ReadsTheMountTableWithItsEscapes) {
  TempDir dir;
  testsupport::WriteFile(dir.File("mounts"),
                         "/dev/root /mnt/a ext3 rw,noatime 0 0\n"
                         "# a comment\n"
                         "/dev/sdb1 /media/op/KERNEL\\040DISK vfat rw 0 0\n"
                         "\n"
                         "/dev/sdc1 /run/media/op/tab\\011and\\134slash vfat rw 0 0\n"
                         "truncated\n");
  EXPECT_EQ(dosdrive::MountPoints(dir.File("mounts")),
            (std::vector<std::string>{"/mnt/a", "/media/op/KERNEL DISK", "/run/media/op/tab\tand\\slash"}));
  EXPECT_EQ(dosdrive::MountPoints(dir.File("absent")), std::vector<std::string>{});
}

class KernelFixture : public ::testing::Test {
 protected:
  TempDir m_drive;
  TempDir m_tmp;
  ScopedEnv m_env{dosdrive::kDriveAVariable, m_drive.Path().c_str()};
  ScopedEnv m_tmpdir{"TMPDIR", m_tmp.Path().c_str()};
  testsupport::OkOperator m_op;

  // Where the check stopped the run: its status text, with no delete after it.
  void ExpectStoppedBeforeTheDelete(FrameSimulator& sim) {
    EXPECT_EQ(m_op.box, install::FailureMessage(install::kReasonWrite));
    ASSERT_FALSE(m_op.statuses.empty());
    EXPECT_EQ(m_op.statuses.back(), install::kStatusCheck);
    EXPECT_EQ(sim.Count("DELE"), 0);
    EXPECT_EQ(sim.Count("STOR"), 0);
    EXPECT_EQ(testsupport::ReadFile(sim.Disk() + "/zarnovek.bin"), kOldKernel);
  }
};

TEST_F(KernelFixture, ABadSectorLeavesTheFrameItsKernel) {
  testsupport::BadMedium medium(kFloppy, kFloppy / 2);
  if (!medium.Mounted()) GTEST_SKIP() << "no FUSE mount here";
  const ScopedEnv drive(dosdrive::kDriveAVariable, medium.Path().c_str());
  FrameSimulator sim("both");
  Install(sim, m_op);
  ExpectStoppedBeforeTheDelete(sim);
}

TEST_F(KernelFixture, TheWholeMediumReadsThroughAndLands) {
  // The fixture itself: a medium whose bad sector lies past its end.
  testsupport::BadMedium medium(kFloppy, kFloppy);
  if (!medium.Mounted()) GTEST_SKIP() << "no FUSE mount here";
  const ScopedEnv drive(dosdrive::kDriveAVariable, medium.Path().c_str());
  FrameSimulator sim("both");
  EXPECT_EQ(Install(sim, m_op), install::kSuccess);
  EXPECT_EQ(testsupport::ReadFile(sim.Disk() + "/zarnovek.bin"), MediumBytes(kFloppy));
}

TEST_F(KernelFixture, AnEmptyKernelLeavesTheFrameItsKernelInEitherMode) {
  testsupport::WriteFile(m_drive.File("zarnovek.bin"), "");
  for (const char* line : {"quorvane", "quorvane -"}) {
    FrameSimulator sim("both");
    m_op = testsupport::OkOperator{};
    m_op.commandLine = line;
    Install(sim, m_op);
    ExpectStoppedBeforeTheDelete(sim);
  }
}

// What is uploaded is what was read before the delete, whatever happens
// to the medium after it.
TEST_F(KernelFixture, TheUploadIsTheKernelReadBeforeTheDelete) {
  const std::string kernel = MediumBytes(100000);
  struct Case {
    const char* what;
    void (*after)(const std::string& path);
  };
  const Case cases[] = {
      {"pulled out", [](const std::string& p) { ::unlink(p.c_str()); }},
      {"overwritten", [](const std::string& p) { testsupport::WriteFile(p, "another file"); }},
      {"cut short", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 10), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::WriteFile(m_drive.File("zarnovek.bin"), kernel);
    FrameSimulator sim("both");
    CFrameTarget frame = testsupport::FrameAt(sim.Address());
    ASSERT_TRUE(frame.NewKernelReadable());
    c.after(m_drive.File("zarnovek.bin"));
    EXPECT_EQ(frame.DeleteKernel(), CFrameResults::kDeleteDone);
    EXPECT_EQ(frame.WriteKernel(), CFrameResults::kWriteDone);
    EXPECT_EQ(testsupport::ReadFile(sim.Disk() + "/zarnovek.bin"), kernel);
  }
}

TEST_F(KernelFixture, TheCopyGoesWhenTheRunEnds) {
  testsupport::WriteFile(m_drive.File("zarnovek.bin"), MediumBytes(70000));
  const auto fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  const auto before = fds();
  {
    FrameSimulator sim("both");
    EXPECT_EQ(Install(sim, m_op), install::kSuccess);
  }
  {
    FrameSimulator sim("refuse-store");
    EXPECT_EQ(Install(sim, m_op), install::FailureMessage(install::kReasonWrite));
  }
  EXPECT_EQ(fds(), before);
  EXPECT_TRUE(std::filesystem::is_empty(m_tmp.Path()));
}

// Drive A: on a desktop: no QUORVANE_DRIVE_A, media mounted where udisks2
// and other desktops put them, in a mount namespace of this test's own.
class DesktopMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    // The kernel ignores the source and the type of a propagation change;
    // valgrind wants them to be texts.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "no mount namespace here";
    // Empty media roots of this namespace's own; nothing is made on the
    // machine's own /run.
    ASSERT_TRUE(Tmpfs("/media"));
    ASSERT_TRUE(Tmpfs("/run"));
    ASSERT_TRUE(Tmpfs("/run/media"));
  }

  static bool Tmpfs(const std::string& at) {
    std::filesystem::create_directories(at);
    return ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=8m") == 0;
  }

  // A medium labelled `label`, mounted for the operator under `root`.
  static std::string Medium(const std::string& root, const std::string& label, const std::string& file) {
    const std::string at = root + "/operator/" + label;
    EXPECT_TRUE(Tmpfs(at));
    if (!file.empty()) testsupport::WriteFile(at + "/" + file, "new kernel from " + label);
    return at;
  }

  ScopedEnv m_env{dosdrive::kDriveAVariable, nullptr};
};

TEST_F(DesktopMedia, TheOneMediumHoldingTheKernelIsDriveA) {
  const std::string stick = Medium("/media", "KERNEL DISK", "ZARNOVEK.BIN");
  Medium("/run/media", "PHOTOS", "holiday.jpg");
  EXPECT_EQ(dosdrive::LocalPath(kszNewKernel), stick + "/ZARNOVEK.BIN");

  FrameSimulator sim("both");
  testsupport::OkOperator op;
  EXPECT_EQ(Install(sim, op), install::kSuccess);
  EXPECT_EQ(testsupport::ReadFile(sim.Disk() + "/zarnovek.bin"), "new kernel from KERNEL DISK");
}

TEST_F(DesktopMedia, UnderRunMediaToo) {
  const std::string stick = Medium("/run/media", "FLOPPY", "zarnovek.bin");
  EXPECT_EQ(dosdrive::LocalPath(kszNewKernel), stick + "/zarnovek.bin");
}

TEST_F(DesktopMedia, TwoMediaHoldingTheKernelOrNoneAreNoDriveA) {
  EXPECT_EQ(dosdrive::LocalPath(kszNewKernel), "");
  Medium("/media", "EMPTY", "");
  EXPECT_EQ(dosdrive::LocalPath(kszNewKernel), "");
  Medium("/media", "ONE", "zarnovek.bin");
  Medium("/run/media", "TWO", "Zarnovek.Bin");
  EXPECT_EQ(dosdrive::LocalPath(kszNewKernel), "");

  FrameSimulator sim("both");
  testsupport::OkOperator op;
  EXPECT_EQ(Install(sim, op), install::FailureMessage(install::kReasonWrite));
  EXPECT_EQ(sim.Count("DELE"), 0);
}

// A medium that stops answering, as a FUSE or network file system whose
// server hangs does: a look-up on it blocks, and no signal ends it.
TEST_F(DesktopMedia, AMediumThatDoesNotAnswerHoldsNothing) {
  // Under valgrind too, which runs one thread at a time and takes stat()
  // for a call that never blocks: a look-up waiting on the medium in a
  // thread would hold every thread.
  const std::string stick = Medium("/media", "KERNEL", "zarnovek.bin");
  const auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{});
  };
  const auto before = threads();
  {
    // Mounted by bad_medium.py in a folder of its own under TMPDIR, here
    // beside the stick, in this test's mount namespace.
    const ScopedEnv hang("BAD_MEDIUM_HANG", "1");
    const ScopedEnv tmp("TMPDIR", "/media/operator");
    testsupport::BadMedium hung(kFloppy, kFloppy);
    if (!hung.Mounted()) GTEST_SKIP() << "no FUSE mount here";
    const auto candidates = dosdrive::DriveACandidates();
    ASSERT_NE(std::find(candidates.begin(), candidates.end(), hung.Path()), candidates.end());

    const std::chrono::milliseconds bound(500);
    for (int round = 0; round < 2; ++round) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(dosdrive::LocalPath(kszNewKernel, bound), stick + "/zarnovek.bin");
      // Bounds a hang only: without the bound the look-up never returns.
      EXPECT_LT(std::chrono::steady_clock::now() - start, bound + std::chrono::seconds(5));
    }
    ::unlink((stick + "/zarnovek.bin").c_str());
    EXPECT_EQ(dosdrive::LocalPath(kszNewKernel, bound), "");
  }
  // No thread of this process was left waiting on the medium; had one
  // been, it would end with the medium, touching nothing of the calls
  // that gave up on it.
  for (int i = 0; i < 200 && threads() > before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(threads(), before);
}

// The shipped bound on each medium's answer, from both sides, through the
// frame target: a medium that answers 2.2 s after it is asked, as a slow
// drive spinning up does, still holds the kernel, while one that never
// answers holds the look-up no longer than the 3 s bound.
TEST_F(DesktopMedia, EachMediumHasThreeSecondsToAnswer) {
  constexpr std::chrono::milliseconds kSlow(2200);
  constexpr std::chrono::milliseconds kBound(3000);
  auto hung = HungMedium("1");
  auto slow = SlowMedium(kSlow);
  if (!hung->Mounted() || !slow->Mounted()) GTEST_SKIP() << "no FUSE mount here";
  CFrameTarget frame{};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(frame.NewKernelReadable());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(frame.m_pKernelCopy);
  EXPECT_EQ(testsupport::ReadFile("/proc/self/fd/" + std::to_string(frame.m_pKernelCopy->Fd())), MediumBytes(kFloppy));
  // Bounds a hang only: the look-up that waits out the medium that never
  // answers, and reads the slow one through.
  EXPECT_LT(took, kBound + std::chrono::milliseconds(1000));
}

// The medium that holds the kernel and one that never answers: the install
// lands, and the program ends with it, letting go of the pipe that started
// it, while what waits on the medium is left behind.
TEST_F(DesktopMedia, AProgramThatLookedAtAMediumThatNeverAnswersEnds) {
  const std::string stick = Medium("/media", "KERNEL", "zarnovek.bin");
  auto hung = HungMedium("1");
  if (!hung->Mounted()) GTEST_SKIP() << "no FUSE mount here";
  FrameSimulator sim("both");
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  std::string program = QUORVANE_FRAME_OPS, address = sim.Address(), operation = "install";
  char* argv[] = {program.data(), address.data(), operation.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ASSERT_EQ(spawned, 0);

  // Bounds a hang only: a program held by the medium never lets go.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string said;
  bool letGo = false;
  while (!letGo && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
    letGo = n == 0;
  }
  ::close(out[0]);
  const auto status = EndsWithin(pid, std::chrono::seconds(5));
  if (!status) ::kill(pid, SIGKILL);
  const int left = WaitingInThisNamespace(pid);
  hung.reset();
  if (!status) ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(letGo) << said;
  ASSERT_TRUE(status.has_value()) << said;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << said;
  EXPECT_NE(said.find("write=0"), std::string::npos) << said;
  EXPECT_EQ(testsupport::ReadFile(sim.Disk() + "/zarnovek.bin"), "new kernel from KERNEL");
  EXPECT_GE(left, 1) << "the look-up on the medium that never answers";
}

// Told to end while drive A: hangs, the frame operation returns at once,
// however long the medium keeps it.
TEST_F(DesktopMedia, TheEndDuringAHungLookAtDriveAReturnsAtOnce) {
  struct Case {
    const char* what;
    const char* hang;
    bool named;  // QUORVANE_DRIVE_A names the medium, with no bound on it
  };
  const Case cases[] = {
      {"a read of the one medium that holds the kernel", "read", false},
      {"the look-up on the drive QUORVANE_DRIVE_A names", "1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir marks;
    const std::string waiting = marks.File("waiting");
    auto medium = HungMedium(c.hang, waiting);
    if (!medium->Mounted()) GTEST_SKIP() << "no FUSE mount here";
    const ScopedEnv drive(dosdrive::kDriveAVariable, c.named ? medium->Path().c_str() : nullptr);
    const int end = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(end, 0);
    // The program is a process of its own: one held by the medium is
    // killed, and the medium ended, for the test to go on.
    const pid_t program = ::fork();
    if (program == 0) {
      CFrameTarget frame{};
      frame.m_ftp.endFd = end;
      const bool readable = frame.NewKernelReadable();
      ::_exit(readable || frame.m_pKernelCopy ? 1 : 0);
    }
    ASSERT_GT(program, 0);
    for (int i = 0; i < 1500 && !testsupport::Exists(waiting); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(testsupport::Exists(waiting)) << "the medium was never asked";
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(end, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    // valgrind takes its time over the end of a process it runs.
    const auto status = EndsWithin(program, std::chrono::seconds(RUNNING_ON_VALGRIND ? 20 : 1));
    if (!status) ::kill(program, SIGKILL);
    medium.reset();
    if (!status) ::waitpid(program, nullptr, 0);
    ::close(end);
    ASSERT_TRUE(status.has_value()) << "still reading a second after the end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
}

TEST_F(DesktopMedia, TheVariableStillNamesDriveA) {
  Medium("/media", "ONE", "zarnovek.bin");
  TempDir drive;
  const ScopedEnv env(dosdrive::kDriveAVariable, drive.Path().c_str());
  EXPECT_EQ(dosdrive::LocalPath(kszNewKernel), drive.Path() + "/zarnovek.bin");
}

}  // namespace
