// The three FTP operations against the frame simulator, a real FTP server
// on a loopback address of the test's own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "DosDrive.h"
#include "FrameTarget.h"
#include "FtpSession.h"
#include "InstallSequence.h"
#include "InstallDoubles.h"
#include "SessionError.h"
#include "TestSupport.h"

namespace {

using testsupport::FrameSimulator;
using testsupport::ScopedEnv;
using testsupport::TempDir;

using testsupport::FrameAt;

// Bytes a text-mode transfer would change.
std::string BinaryKernel() {
  std::string k;
  for (int i = 0; i < 70000; ++i) k.push_back(static_cast<char>((i * 7) & 0xFF));
  k += std::string("\r\n\n\r\0\0\x1a", 7);
  return k;
}

struct CheckCase {
  const char* state;
  int result;
  int plendixLookUps;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.state; }

class CheckStates : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckStates, ReportsWhichKernelTheFrameHolds) {
  const auto& c = GetParam();
  FrameSimulator sim(c.state);
  CFrameTarget frame = FrameAt(sim.Address());
  EXPECT_EQ(frame.CheckKernel(), c.result);
  EXPECT_EQ(sim.Count("CONNECT"), 1);
  EXPECT_EQ(sim.Count("NLST plendix.bin"), c.plendixLookUps);
  EXPECT_EQ(sim.Count("DELE") + sim.Count("STOR"), 0);
}

INSTANTIATE_TEST_SUITE_P(States, CheckStates,
                         ::testing::Values(CheckCase{"both", CFrameResults::kCheckFound, 0},
                                           CheckCase{"zarnovek", CFrameResults::kCheckFound, 0},
                                           CheckCase{"plendix", CFrameResults::kCheckNotUpgradable, 1},
                                           CheckCase{"none", CFrameResults::kCheckNoKernel, 1},
                                           CheckCase{"refuse-login", CFrameResults::kCheckNoConnection, 0}));

TEST(CheckKernel, BothLookUpsGoOverOneLogin) {
  FrameSimulator sim("none");
  CFrameTarget frame = FrameAt(sim.Address());
  EXPECT_EQ(frame.CheckKernel(), CFrameResults::kCheckNoKernel);
  EXPECT_EQ(sim.Count("USER"), 1);
  EXPECT_EQ(sim.Count("NLST zarnovek.bin"), 1);
  EXPECT_EQ(sim.Count("NLST plendix.bin"), 1);
}

// A simulator that logs how each upload ends watches every data connection
// of the session, a listing's too; a listing that found nothing must still
// be answered at once, not after the session's reply wait.
TEST(CheckKernel, AFrameLoggingItsUploadsAnswersALookUpOfAMissingFileAtOnce) {
  FrameSimulator sim("none", {"--log-store-end"});
  CFrameTarget frame = FrameAt(sim.Address());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(frame.CheckKernel(), CFrameResults::kCheckNoKernel);
  EXPECT_LT(std::chrono::steady_clock::now() - start, ftp::kReplyWait / 3);
  EXPECT_EQ(sim.Count("NLST plendix.bin"), 1);
}

TEST(CheckKernel, ProxySettingsFromTheEnvironmentAreNotUsed) {
  FrameSimulator sim("both");
  // A proxy that is not there: were it used, the check could not connect.
  const ScopedEnv ftp("ftp_proxy", "http://127.0.0.1:9");
  const ScopedEnv all("all_proxy", "http://127.0.0.1:9");
  CFrameTarget frame = FrameAt(sim.Address());
  EXPECT_EQ(frame.CheckKernel(), CFrameResults::kCheckFound);
}

TEST(CheckKernel, AListingThatNamesTheFileInCapitalsCounts) {
  // A frame disk that reports its names in capitals, whatever was asked.
  FrameSimulator sim("keep", {"--list-all"});
  testsupport::WriteFile(sim.Disk() + "/ZARNOVEK.BIN", "k");
  CFrameTarget frame = FrameAt(sim.Address());
  EXPECT_EQ(frame.CheckKernel(), CFrameResults::kCheckFound);
}

TEST(CheckKernel, AServerListingTheWholeDirectoryDoesNotFoolTheLookUp) {
  FrameSimulator sim("keep", {"--list-all"});
  testsupport::WriteFile(sim.Disk() + "/zarnovek.bin.old", "old");
  testsupport::WriteFile(sim.Disk() + "/my-zarnovek.bin", "old");
  CFrameTarget frame = FrameAt(sim.Address());
  EXPECT_EQ(frame.CheckKernel(), CFrameResults::kCheckNoKernel);
  testsupport::WriteFile(sim.Disk() + "/plendix.bin", "p");
  EXPECT_EQ(frame.CheckKernel(), CFrameResults::kCheckNotUpgradable);
}

TEST(DeleteKernel, DeletesTheOldKernel) {
  FrameSimulator sim("both");
  CFrameTarget frame = FrameAt(sim.Address());
  EXPECT_EQ(frame.DeleteKernel(), CFrameResults::kDeleteDone);
  EXPECT_FALSE(testsupport::Exists(sim.Disk() + "/zarnovek.bin"));
  EXPECT_TRUE(testsupport::Exists(sim.Disk() + "/plendix.bin"));
  EXPECT_STREQ(frame.m_szRemoteFile, "zarnovek.bin");
  EXPECT_EQ(sim.Count("CONNECT"), 1);
  EXPECT_EQ(sim.Count("DELE zarnovek.bin"), 1);
}

TEST(DeleteKernel, FailsWhenTheFileIsAbsentOrTheFrameRefuses) {
  {
    FrameSimulator sim("plendix");
    CFrameTarget frame = FrameAt(sim.Address());
    EXPECT_EQ(frame.DeleteKernel(), CFrameResults::kDeleteFailed);
    EXPECT_STREQ(frame.m_szRemoteFile, "zarnovek.bin");
  }
  {
    FrameSimulator sim("refuse-delete");
    CFrameTarget frame = FrameAt(sim.Address());
    EXPECT_EQ(frame.DeleteKernel(), CFrameResults::kDeleteFailed);
    EXPECT_TRUE(testsupport::Exists(sim.Disk() + "/zarnovek.bin"));
  }
}

class WriteFixture : public ::testing::Test {
 protected:
  TempDir m_drive;
  ScopedEnv m_env{dosdrive::kDriveAVariable, m_drive.Path().c_str()};
};

TEST_F(WriteFixture, UploadsTheKernelByteForByte) {
  const std::string kernel = BinaryKernel();
  testsupport::WriteFile(m_drive.File("zarnovek.bin"), kernel);
  FrameSimulator sim("plendix");
  CFrameTarget frame = FrameAt(sim.Address());
  EXPECT_STREQ(frame.m_szLocalFile, "");
  EXPECT_EQ(frame.WriteKernel(), CFrameResults::kWriteDone);
  EXPECT_EQ(testsupport::ReadFile(sim.Disk() + "/zarnovek.bin"), kernel);
  EXPECT_STREQ(frame.m_szLocalFile, "A:\\zarnovek.bin");
  EXPECT_STREQ(frame.m_szRemoteFile, "zarnovek.bin");
  EXPECT_EQ(sim.Count("CONNECT"), 1);
  EXPECT_EQ(sim.Count("TYPE I"), 1);
  EXPECT_EQ(sim.Count("STOR zarnovek.bin"), 1);
  EXPECT_EQ(sim.Count("CWD"), 0);
}

TEST_F(WriteFixture, AStickWithTheNameInCapitalsWorks) {
  testsupport::WriteFile(m_drive.File("ZARNOVEK.BIN"), "upper");
  FrameSimulator sim("none");
  CFrameTarget frame = FrameAt(sim.Address());
  EXPECT_EQ(frame.WriteKernel(), CFrameResults::kWriteDone);
  EXPECT_EQ(testsupport::ReadFile(sim.Disk() + "/zarnovek.bin"), "upper");
}

TEST_F(WriteFixture, AnEmptyKernelIsNoKernel) {
  testsupport::WriteFile(m_drive.File("zarnovek.bin"), "");
  FrameSimulator sim("both");
  CFrameTarget frame = FrameAt(sim.Address());
  EXPECT_FALSE(frame.NewKernelReadable());
  EXPECT_EQ(frame.WriteKernel(), CFrameResults::kWriteFailed);
  EXPECT_EQ(sim.Count("STOR"), 0);
  EXPECT_EQ(testsupport::ReadFile(sim.Disk() + "/zarnovek.bin"), "old kernel zarnovek.bin\n");
}

TEST_F(WriteFixture, NoLocalFileLogsInButSendsNoStore) {
  FrameSimulator sim("none");
  CFrameTarget frame = FrameAt(sim.Address());
  EXPECT_EQ(frame.WriteKernel(), CFrameResults::kWriteFailed);
  EXPECT_EQ(sim.Count("USER"), 1);
  EXPECT_EQ(sim.Count("STOR"), 0);
  EXPECT_FALSE(testsupport::Exists(sim.Disk() + "/zarnovek.bin"));
  EXPECT_STREQ(frame.m_szLocalFile, "A:\\zarnovek.bin");
  EXPECT_STREQ(frame.m_szRemoteFile, "zarnovek.bin");
}

TEST_F(WriteFixture, ARefusedStoreFails) {
  testsupport::WriteFile(m_drive.File("zarnovek.bin"), "new");
  FrameSimulator sim("refuse-store");
  CFrameTarget frame = FrameAt(sim.Address());
  EXPECT_EQ(frame.WriteKernel(), CFrameResults::kWriteFailed);
  EXPECT_EQ(testsupport::ReadFile(sim.Disk() + "/zarnovek.bin"), "old kernel zarnovek.bin\n");
}

TEST_F(WriteFixture, NewKernelReadableOnlyForARegularFile) {
  CFrameTarget frame{};
  EXPECT_FALSE(frame.NewKernelReadable());
  ::mkdir(m_drive.File("zarnovek.bin").c_str(), 0755);
  EXPECT_FALSE(frame.NewKernelReadable());
  ::rmdir(m_drive.File("zarnovek.bin").c_str());
  ASSERT_EQ(::mkfifo(m_drive.File("zarnovek.bin").c_str(), 0600), 0);
  EXPECT_FALSE(frame.NewKernelReadable());  // and does not wait for a writer
  ::unlink(m_drive.File("zarnovek.bin").c_str());
  testsupport::WriteFile(m_drive.File("Zarnovek.Bin"), "k");
  EXPECT_TRUE(frame.NewKernelReadable());
  EXPECT_STREQ(frame.m_szLocalFile, "");  // the check fills no name buffer
}

TEST_F(WriteFixture, AKernelTheUserCannotReadIsNotReadable) {
  testsupport::WriteFile(m_drive.File("zarnovek.bin"), "secret");
  ::chmod(m_drive.File("zarnovek.bin").c_str(), 0);
  ::chmod(m_drive.Path().c_str(), 0755);
  // Root reads everything: the check runs as an ordinary user.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    CFrameTarget frame{};
    ::_exit(frame.NewKernelReadable() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// No connection: each operation gives its no-connection result and leaves
// the name buffers as they were.
void ExpectNoConnection(CFrameTarget& frame) {
  std::strcpy(frame.m_szLocalFile, "local");
  std::strcpy(frame.m_szRemoteFile, "remote");
  EXPECT_EQ(frame.CheckKernel(), CFrameResults::kCheckNoConnection);
  EXPECT_EQ(frame.DeleteKernel(), CFrameResults::kDeleteFailed);
  EXPECT_EQ(frame.WriteKernel(), CFrameResults::kWriteNoConnection);
  EXPECT_STREQ(frame.m_szLocalFile, "local");
  EXPECT_STREQ(frame.m_szRemoteFile, "remote");
}

TEST(NoConnection, RefusedLoginEmptyAddressAndNoServer) {
  {
    FrameSimulator sim("refuse-login");
    CFrameTarget frame = FrameAt(sim.Address());
    ExpectNoConnection(frame);
    EXPECT_EQ(sim.Count("CONNECT"), 3);
  }
  CFrameTarget empty{};
  ExpectNoConnection(empty);
  CFrameTarget nobody = FrameAt(testsupport::UniqueLoopbackAddress());
  ExpectNoConnection(nobody);
}

// Linux sends a connect to 0.0.0.0 to this machine. A listener on this
// machine's own address tells "no connection" from "connected to this PC".
TEST(NoConnection, AddressZeroNeverReachesThisMachine) {
  sockaddr_in here{};
  here.sin_family = AF_INET;
  here.sin_port = htons(21);
  here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&here), sizeof here), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  const auto pending = [listener] {
    pollfd p{listener, POLLIN, 0};
    return ::poll(&p, 1, 200) > 0;
  };
  {
    // The fixture is sound: a plain connect to 0.0.0.0 does arrive here.
    sockaddr_in any = here;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_TRUE(pending());
    ::close(::accept(listener, nullptr, nullptr));
    ::close(probe);
  }

  TempDir dir;
  testsupport::WriteFile(dir.File("store.reg"),
                         "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlisdore\\Install]\r\n"
                         "\"FrameIPAddr\"=dword:00000000\r\n");
  const ScopedEnv store("QUORVANE_REGISTRY", dir.File("store.reg").c_str());
  CFrameTarget target{};
  CTargetOperations frame(target);
  testsupport::OkOperator op;
  install::RunInstall(frame, op);
  EXPECT_STREQ(target.m_szAddress, "0.0.0.0");
  EXPECT_EQ(op.box, install::FailureMessage(install::kReasonNoConnection));
  EXPECT_FALSE(pending());
  ::close(listener);
}

// A frame that, as RFC 959 asks, wants a password even from an anonymous
// user refuses an empty one; the simulator is such a frame.
TEST(Login, AnAnonymousLoginGivesAPassword) {
  FrameSimulator sim("both");
  CFrameTarget frame = FrameAt(sim.Address());
  EXPECT_EQ(frame.CheckKernel(), CFrameResults::kCheckFound);
  EXPECT_EQ(sim.Count("USER anonymous"), 1);
  EXPECT_EQ(sim.Count(std::string("PASS ") + ftp::kAnonymousPassword), 1);
}

// The user's locale, which the dialog sets, has no say in names: under a
// Turkish one the C library takes "I" and "i" for different letters.
class TurkishLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    m_before = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "tr_TR.UTF-8"), nullptr) << "the tr_TR.UTF-8 locale is not installed";
    // What the C library's case-blind comparisons stand on.
    ASSERT_NE(std::tolower('I'), 'i') << "this locale does not show the fault";
  }
  void TearDown() override { std::setlocale(LC_ALL, m_before.c_str()); }
  std::string m_before;
};

TEST_F(TurkishLocale, UpperCaseNamesAreFoundOnTheFrameAndOnDriveA) {
  FrameSimulator sim("keep", {"--list-all"});
  testsupport::WriteFile(sim.Disk() + "/ZARNOVEK.BIN", "k");
  CFrameTarget frame = FrameAt(sim.Address());
  EXPECT_EQ(frame.CheckKernel(), CFrameResults::kCheckFound);

  TempDir drive;
  const ScopedEnv env(dosdrive::kDriveAVariable, drive.Path().c_str());
  testsupport::WriteFile(drive.File("ZARNOVEK.BIN"), "new kernel");
  EXPECT_EQ(dosdrive::LocalPath(kszNewKernel), drive.File("ZARNOVEK.BIN"));
}

}  // namespace

namespace {

// A session that cannot have a socket at all is no result: the error
// escapes, as the install sequence expects of it.
TEST(Session, NoSocketToBeHadEscapes) {
  EXPECT_EXIT(
      {
        while (::dup(0) >= 0) {
        }
        try {
          const ftp::CFtpSession session(ftp::Settings{});
        } catch (const CSessionError&) {
          std::_Exit(42);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(42), "");
}

}  // namespace
