// The three FTP operations against the frame simulator, a real FTP server
// on a loopback address of the test's own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "DosDrive.h"
#include "FrameTarget.h"
#include "FtpSession.h"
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
                         ::testing::Values(CheckCase{"both", CFrameTarget::kCheckFound, 0},
                                           CheckCase{"zarnovek", CFrameTarget::kCheckFound, 0},
                                           CheckCase{"plendix", CFrameTarget::kCheckNotUpgradable, 1},
                                           CheckCase{"none", CFrameTarget::kCheckNoKernel, 1},
                                           CheckCase{"refuse-login", CFrameTarget::kCheckNoConnection, 0}));

TEST(CheckKernel, BothLookUpsGoOverOneLogin) {
  FrameSimulator sim("none");
  CFrameTarget frame = FrameAt(sim.Address());
  EXPECT_EQ(frame.CheckKernel(), CFrameTarget::kCheckNoKernel);
  EXPECT_EQ(sim.Count("USER"), 1);
  EXPECT_EQ(sim.Count("NLST zarnovek.bin"), 1);
  EXPECT_EQ(sim.Count("NLST plendix.bin"), 1);
}

TEST(CheckKernel, ProxySettingsFromTheEnvironmentAreNotUsed) {
  FrameSimulator sim("both");
  // A proxy that is not there: were it used, the check could not connect.
  const ScopedEnv ftp("ftp_proxy", "http://127.0.0.1:9");
  const ScopedEnv all("all_proxy", "http://127.0.0.1:9");
  CFrameTarget frame = FrameAt(sim.Address());
  EXPECT_EQ(frame.CheckKernel(), CFrameTarget::kCheckFound);
}

TEST(CheckKernel, AListingThatNamesTheFileInCapitalsCounts) {
  // A frame disk that reports its names in capitals, whatever was asked.
  FrameSimulator sim("keep", {"--list-all"});
  testsupport::WriteFile(sim.Disk() + "/ZARNOVEK.BIN", "k");
  CFrameTarget frame = FrameAt(sim.Address());
  EXPECT_EQ(frame.CheckKernel(), CFrameTarget::kCheckFound);
}

TEST(CheckKernel, AServerListingTheWholeDirectoryDoesNotFoolTheLookUp) {
  FrameSimulator sim("keep", {"--list-all"});
  testsupport::WriteFile(sim.Disk() + "/zarnovek.bin.old", "old");
  testsupport::WriteFile(sim.Disk() + "/my-zarnovek.bin", "old");
  CFrameTarget frame = FrameAt(sim.Address());
  EXPECT_EQ(frame.CheckKernel(), CFrameTarget::kCheckNoKernel);
  testsupport::WriteFile(sim.Disk() + "/plendix.bin", "p");
  EXPECT_EQ(frame.CheckKernel(), CFrameTarget::kCheckNotUpgradable);
}

TEST(DeleteKernel, DeletesTheOldKernel) {
  FrameSimulator sim("both");
  CFrameTarget frame = FrameAt(sim.Address());
  EXPECT_EQ(frame.DeleteKernel(), CFrameTarget::kDeleteDone);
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
    EXPECT_EQ(frame.DeleteKernel(), CFrameTarget::kDeleteFailed);
    EXPECT_STREQ(frame.m_szRemoteFile, "zarnovek.bin");
  }
  {
    FrameSimulator sim("refuse-delete");
    CFrameTarget frame = FrameAt(sim.Address());
    EXPECT_EQ(frame.DeleteKernel(), CFrameTarget::kDeleteFailed);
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
  EXPECT_EQ(frame.WriteKernel(), CFrameTarget::kWriteDone);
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
  EXPECT_EQ(frame.WriteKernel(), CFrameTarget::kWriteDone);
  EXPECT_EQ(testsupport::ReadFile(sim.Disk() + "/zarnovek.bin"), "upper");
}

TEST_F(WriteFixture, AnEmptyKernelIsUploadedAsItIs) {
  testsupport::WriteFile(m_drive.File("zarnovek.bin"), "");
  FrameSimulator sim("none");
  CFrameTarget frame = FrameAt(sim.Address());
  EXPECT_EQ(frame.WriteKernel(), CFrameTarget::kWriteDone);
  EXPECT_TRUE(testsupport::Exists(sim.Disk() + "/zarnovek.bin"));
  EXPECT_EQ(testsupport::ReadFile(sim.Disk() + "/zarnovek.bin"), "");
}

TEST_F(WriteFixture, NoLocalFileLogsInButSendsNoStore) {
  FrameSimulator sim("none");
  CFrameTarget frame = FrameAt(sim.Address());
  EXPECT_EQ(frame.WriteKernel(), CFrameTarget::kWriteFailed);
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
  EXPECT_EQ(frame.WriteKernel(), CFrameTarget::kWriteFailed);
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
    const CFrameTarget frame{};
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
  EXPECT_EQ(frame.CheckKernel(), CFrameTarget::kCheckNoConnection);
  EXPECT_EQ(frame.DeleteKernel(), CFrameTarget::kDeleteFailed);
  EXPECT_EQ(frame.WriteKernel(), CFrameTarget::kWriteNoConnection);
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

TEST(NoConnection, AListenerThatNeverGreetsEndsWithinItsBound) {
  const std::string address = testsupport::UniqueLoopbackAddress();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(21);
  const auto o = testsupport::ParseAddress(address);
  std::memcpy(&sin.sin_addr, o.b, 4);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // the kernel accepts; nobody greets

  CFrameTarget frame = FrameAt(address);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(frame.CheckKernel(), CFrameTarget::kCheckNoConnection);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LE(took, ftp::kReplyWait + std::chrono::seconds(5));
  ::close(listener);
}

}  // namespace
