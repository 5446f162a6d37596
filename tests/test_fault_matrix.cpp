// Misbehaving frames: each fault through the operation that meets it. No
// crash, no hang past the named waits, the operation's result, and no
// delete where the install stops before deleting.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <valgrind/valgrind.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "BrokenFrame.h"
#include "DosDrive.h"
#include "FrameTarget.h"
#include "FtpSession.h"
#include "InstallSequence.h"
#include "InstallDoubles.h"
#include "TestSupport.h"

namespace {

using testsupport::BrokenFrame;
using testsupport::DataEnd;
using testsupport::Fault;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBigKernel = 8u << 20;  // a peer that stops reading stalls it
constexpr std::size_t kFloppyKernel = 1474560;

enum class Op { Check, Delete, Write };
// Most rows run on short waits; one row for each kind of wait keeps the
// shipped ones, so that those stay tested too. Those rows run on a clock
// sped up from outside, so that they sit out the waits in little real time.
enum class Waits { Short, Shipped };

using std::chrono::milliseconds;

// How long a row may take, both ends written out: a wait applied twice, or
// cut by half, leaves the span.
struct Span {
  milliseconds lower;
  milliseconds upper;
};
// Work that sits out no wait.
constexpr Span kPrompt{milliseconds(0), milliseconds(500)};

struct Row {
  const char* what;
  Fault fault;
  Op op;
  int result;
  Span took = kPrompt;
  std::string listing = "";
  std::size_t kernel = kBigKernel;
  DataEnd end = DataEnd::Unseen;  // how the upload's data connection must end; Unseen: not looked at
  Waits limits = Waits::Short;
};

Row Shipped(Row r) {
  r.limits = Waits::Shipped;
  return r;
}

void PrintTo(const Row& r, std::ostream* os) { *os << r.what; }

using testsupport::FrameAt;

using Operator = testsupport::OkOperator;

class Faults : public ::testing::TestWithParam<Row> {
 protected:
  testsupport::TempDir m_drive;
  testsupport::ScopedEnv m_env{dosdrive::kDriveAVariable, m_drive.Path().c_str()};
};

// The process's resident memory, and the most it held since the last
// ResetPeak, in bytes.
std::size_t StatusBytes(const std::string& field) {
  const std::string status = testsupport::ReadFile("/proc/self/status");
  const auto at = status.find(field + ":");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + field.size() + 1)) * 1024;
}
void ResetPeak() { testsupport::WriteFile("/proc/self/clear_refs", "5"); }

// What a session may add to the process's memory, whatever the frame sends:
// the kernel's pieces and what the peer keeps of an upload stay far below.
// The address sanitizer keeps what is freed for a while, up to its own
// quarantine.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kMemoryBound = std::size_t{64 + 256} << 20;
#else
constexpr std::size_t kMemoryBound = std::size_t{64} << 20;
#endif

std::string Kernel(std::size_t size) {
  std::string k(size, '\0');
  for (std::size_t i = 0; i < size; ++i) k[i] = static_cast<char>((i * 131) >> 3);
  return k;
}

TEST_P(Faults, EndWithTheResultWithinTheWaits) {
  const Row& r = GetParam();
  const ftp::Limits limits = r.limits == Waits::Shipped ? testsupport::ShippedLimits() : testsupport::ShortLimits();
  const std::string kernel = Kernel(r.kernel);
  testsupport::WriteFile(m_drive.File("zarnovek.bin"), kernel);
  BrokenFrame peer(r.fault, r.listing);
  peer.StopShort(r.kernel, 1);
  CFrameTarget frame = FrameAt(peer.Address(), limits);

  const std::size_t before = StatusBytes("VmRSS");
  ResetPeak();
  const auto start = Clock::now();
  int result = -1;
  switch (r.op) {
    case Op::Check: result = frame.CheckKernel(); break;
    case Op::Delete: result = frame.DeleteKernel(); break;
    case Op::Write: result = frame.WriteKernel(); break;
  }
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  EXPECT_LT(StatusBytes("VmHWM"), before + kMemoryBound);
  EXPECT_EQ(result, r.result);
  EXPECT_GE(took, r.took.lower);
  // Under valgrind everything but the waits runs many times slower.
  if (!RUNNING_ON_VALGRIND) {
    EXPECT_LE(took, r.took.upper);
  }
  EXPECT_LE(peer.Count("CONNECT"), 1);
  EXPECT_EQ(peer.IntrudedBytes(), 0u);
  // Plain PORT only: a frame that does not know EPRT is never asked it.
  EXPECT_EQ(peer.Count("EPRT"), 0);
  if (r.op != Op::Delete) {
    EXPECT_EQ(peer.Count("DELE"), 0);
  }
  if (r.end != DataEnd::Unseen) {
    // A slow peer reads up to the end in its own time.
    for (int i = 0; i < 100 && peer.UploadEnd() == DataEnd::Unseen; ++i) std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(peer.UploadEnd(), r.end);
  }
  if (r.op == Op::Write && result == CFrameResults::kWriteDone) {
    EXPECT_EQ(peer.StoredBytes(), kernel.size());
  }
}

constexpr Span Within(int lowerMs, int upperMs) { return {milliseconds(lowerMs), milliseconds(upperMs)}; }

// The short waits (testsupport::ShortLimits): the reply 1000 ms, the
// connect-back 600 ms, the stall 800 ms, the reply after an upload 1400 ms.
INSTANTIATE_TEST_SUITE_P(
    Matrix, Faults,
    ::testing::Values(
        Row{"check, silent after the greeting", Fault::SilentAfterGreeting, Op::Check,
            CFrameResults::kCheckNoConnection, Within(1000, 1500)},
        Row{"check, garbage greeting", Fault::GarbageGreeting, Op::Check, CFrameResults::kCheckNoConnection},
        Row{"check, a 2 KB greeting line", Fault::LongLineGreeting, Op::Check, CFrameResults::kCheckNoConnection},
        Row{"check, closes during login", Fault::CloseDuringLogin, Op::Check, CFrameResults::kCheckNoConnection},
        Row{"check, 421 greeting", Fault::Greeting421, Op::Check, CFrameResults::kCheckNoConnection},
        Row{"check, 421 to USER", Fault::User421, Op::Check, CFrameResults::kCheckNoConnection},
        Row{"check, 421 to PORT", Fault::Port421, Op::Check, CFrameResults::kCheckNoKernel},
        Row{"check, PORT refused", Fault::RefusesPort, Op::Check, CFrameResults::kCheckNoKernel},
        // After one wait ran out the frame is asked nothing more: no second
        // look-up sits out a wait of its own.
        Row{"check, never connects back", Fault::NeverConnectsBack, Op::Check, CFrameResults::kCheckNoKernel,
            Within(600, 900)},
        Row{"check, data connection stalls", Fault::StallsData, Op::Check, CFrameResults::kCheckNoKernel,
            Within(800, 1200)},
        Row{"check, a reply that never ends", Fault::DripsReply, Op::Check, CFrameResults::kCheckNoKernel,
            Within(1000, 1500)},
        Row{"check, a listing that never ends", Fault::DripsListing, Op::Check, CFrameResults::kCheckNoKernel,
            Within(800, 1200)},
        // The third host offers a listing that names the kernel; the
        // frame's own names only plendix.bin.
        Row{"check, a third host connects to the data port first", Fault::Intruder, Op::Check,
            CFrameResults::kCheckNotUpgradable, kPrompt, "plendix.bin\r\n"},
        Row{"check, another file listed", Fault::None, Op::Check, CFrameResults::kCheckNoKernel, kPrompt,
            "other.bin\r\n"},
        Row{"check, the name inside a longer one", Fault::None, Op::Check, CFrameResults::kCheckNoKernel, kPrompt,
            "zarnovek.bin.old\r\nold-zarnovek.bin\r\nmy zarnovek.bin.bak\r\n"
            "-rw-r--r--   1 ftp ftp 1474560 Oct 18  2000 zarnovek.bin.old\r\n"},
        Row{"check, only plendix listed", Fault::None, Op::Check, CFrameResults::kCheckNotUpgradable, kPrompt,
            "plendix.bin\r\n"},
        Row{"check, listed in capitals with a folder", Fault::None, Op::Check, CFrameResults::kCheckFound, kPrompt,
            "other.bin\r\n/disk/ZARNOVEK.BIN\r\n"},
        Row{"check, last entry without a line end", Fault::None, Op::Check, CFrameResults::kCheckFound, kPrompt,
            "other.bin\nzarnovek.bin"},
        Row{"check, long listing, Unix form", Fault::None, Op::Check, CFrameResults::kCheckFound, kPrompt,
            "-rw-r--r--   1 ftp ftp 1474560 Oct 18  2000 zarnovek.bin\r\n"},
        Row{"check, long listing, DOS form", Fault::None, Op::Check, CFrameResults::kCheckFound, kPrompt,
            "10-18-00  03:30PM  1474560 ZARNOVEK.BIN\r\n"},
        Row{"check, leading and trailing blanks", Fault::None, Op::Check, CFrameResults::kCheckFound, kPrompt,
            "   zarnovek.bin \t\r\n"},
        Row{"check, plendix in long form", Fault::None, Op::Check, CFrameResults::kCheckNotUpgradable, kPrompt,
            "-rw-r--r--   1 ftp ftp 1474560 Oct 18  2000 plendix.bin\r\n"},
        // A frame that floods, drips or keeps marking: each ends within its
        // one wait, whatever it sends meanwhile.
        Row{"check, a flood of replies to USER", Fault::FloodsReplies, Op::Check, CFrameResults::kCheckNoKernel},
        Row{"check, a mark every 300 ms and never a greeting", Fault::EndlessMarks, Op::Check,
            CFrameResults::kCheckNoConnection, Within(1000, 1500)},
        Row{"check, a mark, then the greeting 600 ms later", Fault::MarkBeforeGreeting, Op::Check,
            CFrameResults::kCheckFound, Within(600, 1100), "zarnovek.bin\r\n"},
        Row{"write, a mark with each piece of the read-back, after its 226", Fault::MarksDuringReadBack, Op::Write,
            CFrameResults::kWriteDone, kPrompt, "", kFloppyKernel},
        Row{"write, 226, then a flood back over the upload's connection", Fault::FloodsAfterUpload, Op::Write,
            CFrameResults::kWriteDone, kPrompt, "", kFloppyKernel, DataEnd::Orderly},
        // The last acknowledgement comes 300 ms into the upload, too small
        // to make room in the send queue: the stall is noticed one stall
        // wait (800 ms) after it, plus a drain step and the copy of the
        // 8 MiB kernel before the upload, and not a whole wait after the
        // look that would have found it (1600 ms and more).
        Row{"write, a last acknowledgement too small to make room", Fault::ReadsOnceMore, Op::Write,
            CFrameResults::kWriteFailed, Within(300 + 800, 300 + 800 + 350)},
        Row{"check, a listing without end", Fault::FloodsListing, Op::Check, CFrameResults::kCheckNoKernel},
        Row{"write, SIZE tells another size and RETR is refused", Fault::WrongSizeNoRetr, Op::Write,
            CFrameResults::kWriteFailed, kPrompt, "", kFloppyKernel},
        Row{"write, SIZE tells the kernel's size and RETR is refused", Fault::RightSizeNoRetr, Op::Write,
            CFrameResults::kWriteDone, kPrompt, "", kFloppyKernel, DataEnd::Orderly},
        Row{"write, the read-back never connects back", Fault::ReadBackNeverConnects, Op::Write,
            CFrameResults::kWriteFailed, Within(600, 900), "", kFloppyKernel},
        // A kernel the send queue holds whole: only what the frame
        // acknowledged tells that it took nothing.
        Row{"write, a floppy-sized upload whose data connection stalls", Fault::StallsData, Op::Write,
            CFrameResults::kWriteFailed, Within(800, 1300), "", kFloppyKernel},
        Row{"delete, 421 to DELE", Fault::Dele421, Op::Delete, CFrameResults::kDeleteFailed},
        Row{"delete, never greets", Fault::NeverGreets, Op::Delete, CFrameResults::kDeleteFailed, Within(1000, 1500)},
        Row{"write, 421 to USER", Fault::User421, Op::Write, CFrameResults::kWriteNoConnection},
        Row{"write, 421 to STOR", Fault::Stor421, Op::Write, CFrameResults::kWriteFailed},
        Row{"write, PORT refused", Fault::RefusesPort, Op::Write, CFrameResults::kWriteFailed},
        Row{"write, never connects back", Fault::NeverConnectsBack, Op::Write, CFrameResults::kWriteFailed,
            Within(600, 900)},
        Row{"write, data connection stalls", Fault::StallsData, Op::Write, CFrameResults::kWriteFailed,
            Within(800, 1300)},
        Row{"write, taken a few bytes a second", Fault::ReadsSlowly, Op::Write, CFrameResults::kWriteFailed,
            Within(800, 1300), "", kBigKernel, DataEnd::Reset},
        Row{"write, reset halfway", Fault::ResetsUpload, Op::Write, CFrameResults::kWriteFailed},
        Row{"write, no reply after the upload", Fault::NoFinalReply, Op::Write, CFrameResults::kWriteFailed,
            Within(1400, 1900), "", kBigKernel, DataEnd::Orderly},
        Row{"write, neither a close nor a reply after the upload", Fault::NeverConfirms, Op::Write,
            CFrameResults::kWriteFailed, Within(1400, 1900), "", kFloppyKernel, DataEnd::Orderly},
        Row{"write, a third host connects to the data port first", Fault::Intruder, Op::Write,
            CFrameResults::kWriteDone, kPrompt, "", kBigKernel, DataEnd::Orderly},
        Row{"write, the frame stops one byte short", Fault::StopsShort, Op::Write, CFrameResults::kWriteFailed,
            Within(0, 1300), "", kFloppyKernel},
        Row{"write, 226 before the frame closes its side", Fault::ConfirmsBeforeClose, Op::Write,
            CFrameResults::kWriteDone, kPrompt, "", kFloppyKernel, DataEnd::Orderly},
        Row{"write, a mark after the data, then 226", Fault::MarkAfterData, Op::Write, CFrameResults::kWriteDone,
            kPrompt, "", kFloppyKernel, DataEnd::Orderly},
        Row{"write, the disk keeps a damaged copy", Fault::KeepsDamagedCopy, Op::Write, CFrameResults::kWriteFailed,
            kPrompt, "", kFloppyKernel},
        Row{"write, the disk keeps a short copy", Fault::KeepsShortCopy, Op::Write, CFrameResults::kWriteFailed,
            kPrompt, "", kFloppyKernel},
        Row{"write, SIZE and RETR refused", Fault::RefusesReadBack, Op::Write, CFrameResults::kWriteDone, kPrompt,
            "", kFloppyKernel, DataEnd::Orderly},
        Row{"write, well-behaved", Fault::None, Op::Write, CFrameResults::kWriteDone, kPrompt, "", kBigKernel,
            DataEnd::Orderly}));

constexpr auto kSteadyUpload = std::chrono::seconds(kFloppyKernel / testsupport::kSteadyRate);
constexpr Span WithinSeconds(int lower, int upper) {
  return {std::chrono::seconds(lower), std::chrono::seconds(upper)};
}

// The shipped waits, on the sped-up clock: the reply and the connect-back
// 15 s, the stall 15 s, the reply after an upload 120 s.
INSTANTIATE_TEST_SUITE_P(
    ShippedWaits, Faults,
    ::testing::Values(
        Shipped({"check, never greets", Fault::NeverGreets, Op::Check, CFrameResults::kCheckNoConnection,
                 WithinSeconds(15, 22)}),
        Shipped({"write, never connects back", Fault::NeverConnectsBack, Op::Write, CFrameResults::kWriteFailed,
                 WithinSeconds(15, 22)}),
        Shipped({"write, taken a few bytes a second", Fault::ReadsSlowly, Op::Write, CFrameResults::kWriteFailed,
                 WithinSeconds(15, 22), "", kBigKernel, DataEnd::Reset}),
        Shipped({"write, no reply after the upload", Fault::NoFinalReply, Op::Write, CFrameResults::kWriteFailed,
                 WithinSeconds(120, 135), "", kFloppyKernel}),
        // What is still queued when the last byte is written drains for
        // longer than the stall wait: that draining is progress too. The
        // bound stays under one more stall wait above the upload's own
        // time; on this clock, 20 times fast, a loaded machine's pause of
        // half a second already counts for 10 s.
        Shipped({"write, read steadily at 32 KiB/s", Fault::ReadsSteadily, Op::Write, CFrameResults::kWriteDone,
                 {kSteadyUpload, kSteadyUpload + std::chrono::seconds(14)}, "", kFloppyKernel}),
        Shipped({"write, the reply comes once the kernel is on the disk", Fault::LateStoreReply, Op::Write,
                 CFrameResults::kWriteDone, {testsupport::kLateReply, testsupport::kLateReply + std::chrono::seconds(8)},
                 "", kFloppyKernel})));

// A frame that lands the kernel exactly, and is sound, but says more, or
// other, than the plainest server: the upload stands, in one login, with
// the kernel read back wherever the frame still serves it. What came
// unasked (a second greeting, a second confirmation) answers nothing.
struct SoundRow {
  const char* what;
  Fault fault;
  int readBacks;  // RETR commands the frame must see
};

void PrintTo(const SoundRow& r, std::ostream* os) { *os << r.what; }

class SoundFrames : public ::testing::TestWithParam<SoundRow> {};

TEST_P(SoundFrames, LandTheKernelAndSayIt) {
  const SoundRow& r = GetParam();
  testsupport::TempDir drive;
  const testsupport::ScopedEnv env(dosdrive::kDriveAVariable, drive.Path().c_str());
  testsupport::WriteFile(drive.File("zarnovek.bin"), Kernel(kFloppyKernel));
  BrokenFrame peer(r.fault);
  CFrameTarget frame = FrameAt(peer.Address(), testsupport::ShortLimits());
  const auto start = Clock::now();
  EXPECT_EQ(frame.WriteKernel(), CFrameResults::kWriteDone);
  if (!RUNNING_ON_VALGRIND) {
    EXPECT_LE(Clock::now() - start, kPrompt.upper);
  }
  EXPECT_EQ(peer.StoredBytes(), kFloppyKernel);
  EXPECT_EQ(peer.Count("CONNECT"), 1);
  EXPECT_EQ(peer.Count("PASS"), 1);
  EXPECT_LE(peer.Count("SIZE"), 1);
  EXPECT_EQ(peer.Count("RETR"), r.readBacks);
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, SoundFrames,
    ::testing::Values(SoundRow{"a second greeting", Fault::GreetsTwice, 1},
                      SoundRow{"a second 226 after the upload", Fault::ConfirmsTwice, 1},
                      SoundRow{"the control connection closed right after the upload's 226", Fault::ClosesAfterStore,
                               0},
                      SoundRow{"213 with two blanks", Fault::SizeTwoBlanks, 1},
                      SoundRow{"213 with a plus", Fault::SizePlus, 1},
                      SoundRow{"213 of several lines", Fault::SizeManyLines, 1},
                      SoundRow{"the read-back's data held open after its 226", Fault::HoldsReadBackOpen, 1}));

// Told to end during an upload, a session resets the data connection at
// once, so that the frame never takes the part it has for the kernel, and
// says no goodbye.
TEST(Upload, AnEndDuringTheUploadResetsIt) {
  testsupport::TempDir drive;
  const testsupport::ScopedEnv env(dosdrive::kDriveAVariable, drive.Path().c_str());
  testsupport::WriteFile(drive.File("zarnovek.bin"), Kernel(kFloppyKernel));
  BrokenFrame peer(Fault::ReadsSteadily);
  CFrameTarget frame = FrameAt(peer.Address(), testsupport::ShortLimits());
  const int end = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(end, 0);
  frame.m_ftp.endFd = end;
  std::thread signal([end, &peer] {
    // Once the upload is under way.
    for (int i = 0; i < 1000 && peer.StoredBytes() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(end, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  EXPECT_EQ(frame.WriteKernel(), CFrameResults::kWriteFailed);
  signal.join();
  ::close(end);
  // Wait for the peer to read up to the reset.
  for (int i = 0; i < 100 && peer.UploadEnd() == DataEnd::Unseen; ++i) std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(peer.UploadEnd(), DataEnd::Reset);
  EXPECT_LT(peer.StoredBytes(), kFloppyKernel);
  EXPECT_EQ(peer.Count("QUIT"), 0);
}

// A frame that fills the upload's connection back to the brim, says 226,
// and keeps it full, its send queue many megabytes long: the look for a
// reset behind the confirmation takes one piece of what is queued, not
// the flood, and the session goes on. What the frame can send after its
// 226 is what the client read after it, plus what the client's receive
// queue grew by meanwhile (its window, a few MiB at most on loopback); a
// client that reads until the flood runs dry takes the frame's whole send
// queue.
TEST(Upload, AFloodBehindTheConfirmationIsLookedAtForAPieceOnly) {
  constexpr std::size_t kReadAfterReply = std::size_t{8} << 20;
  testsupport::TempDir drive;
  const testsupport::ScopedEnv env(dosdrive::kDriveAVariable, drive.Path().c_str());
  testsupport::WriteFile(drive.File("zarnovek.bin"), Kernel(kFloppyKernel));
  BrokenFrame peer(Fault::FillsAfterUpload);
  CFrameTarget frame = FrameAt(peer.Address(), testsupport::ShortLimits());
  const auto start = Clock::now();
  EXPECT_EQ(frame.WriteKernel(), CFrameResults::kWriteDone);
  if (!RUNNING_ON_VALGRIND) {
    EXPECT_LE(Clock::now() - start, kPrompt.upper);
  }
  EXPECT_LT(peer.FloodedAfterReply(), kReadAfterReply);
  EXPECT_EQ(peer.StoredBytes(), kFloppyKernel);
}

// A frame that closed its side of the upload at once, and takes the kernel
// at its pace: the session waits for its acknowledgements without looking
// for input on that connection, which would be there at every look.
TEST(Upload, AConnectionTheFrameHalfClosedIsNotWatchedForInput) {
  testsupport::TempDir drive;
  const testsupport::ScopedEnv env(dosdrive::kDriveAVariable, drive.Path().c_str());
  testsupport::WriteFile(drive.File("zarnovek.bin"), Kernel(kFloppyKernel));
  BrokenFrame peer(Fault::HalfClosesUpload);
  CFrameTarget frame = FrameAt(peer.Address(), testsupport::ShortLimits());
  const auto cpu = [] {
    rusage use{};
    ::getrusage(RUSAGE_THREAD, &use);
    return std::chrono::seconds(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           std::chrono::microseconds(use.ru_utime.tv_usec + use.ru_stime.tv_usec);
  };
  const auto startCpu = cpu();
  const auto start = Clock::now();
  EXPECT_EQ(frame.WriteKernel(), CFrameResults::kWriteDone);
  const auto took = Clock::now() - start;
  const auto used = cpu() - startCpu;
  EXPECT_EQ(peer.StoredBytes(), kFloppyKernel);
  // A loop that spins holds the processor all the time it waits.
  if (!RUNNING_ON_VALGRIND) {
    EXPECT_LT(used, took / 4) << "processor " << std::chrono::duration_cast<milliseconds>(used).count()
                              << " ms of " << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
  }
}

// The upload stands on the length the kernel had when it began: a file that
// becomes shorter while it is sent is not the kernel, and fails.
TEST(Upload, AKernelThatShrinksWhileItIsSentFails) {
  testsupport::TempDir dir;
  const std::string path = dir.File("zarnovek.bin");
  // More than the send queue holds, so that the file is still being read
  // when it shrinks.
  constexpr std::size_t kSize = 16u << 20;
  testsupport::WriteFile(path, std::string(kSize, 'k'));
  BrokenFrame peer(Fault::ReadsBriskly);
  ftp::CFtpSession session(ftp::Settings{testsupport::ShortLimits()});
  ASSERT_TRUE(session.Connect(peer.Address().c_str()));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::thread cut([&path] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(::truncate(path.c_str(), kSize / 16), 0);
  });
  EXPECT_FALSE(session.Store(fd, "zarnovek.bin"));
  cut.join();
  ::close(fd);
  EXPECT_LT(peer.StoredBytes(), kSize);
}

// A session whose frame fell silent closes its control socket once, at its
// end; numbers the program opened meanwhile stay its own.
TEST(Goodbye, TheSessionClosesNothingButItsOwnSockets) {
  BrokenFrame peer(Fault::SilentAfterGreeting);
  int other[2] = {-1, -1};
  {
    ftp::CFtpSession session(ftp::Settings{testsupport::ShortLimits()});
    EXPECT_FALSE(session.Connect(peer.Address().c_str()));
    // The lowest free numbers: the control socket's among them.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
  }
  EXPECT_EQ(::send(other[0], "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(::send(other[1], "y", 1, MSG_NOSIGNAL), 1);
  ::close(other[0]);
  ::close(other[1]);
}

// The goodbye decides nothing: a frame silent at QUIT costs at most that
// wait (400 ms on the short waits), on each of the three operations alike.
TEST(Goodbye, AFrameSilentAtQuitAddsOnlyTheQuitWait) {
  testsupport::TempDir drive;
  const testsupport::ScopedEnv env(dosdrive::kDriveAVariable, drive.Path().c_str());
  testsupport::WriteFile(drive.File("zarnovek.bin"), "kernel");
  BrokenFrame peer(Fault::SilentAtQuit, "zarnovek.bin\r\n");
  CFrameTarget frame = FrameAt(peer.Address(), testsupport::ShortLimits());
  const auto start = Clock::now();
  EXPECT_EQ(frame.CheckKernel(), CFrameResults::kCheckFound);
  EXPECT_EQ(frame.DeleteKernel(), CFrameResults::kDeleteDone);
  EXPECT_EQ(frame.WriteKernel(), CFrameResults::kWriteDone);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, milliseconds(3 * 400));
  if (!RUNNING_ON_VALGRIND) {
    EXPECT_LE(took, milliseconds(3 * 400 + 500));
  }
  EXPECT_EQ(peer.Count("QUIT"), 3);
}

// The shipped goodbye wait, 2 s, on the real clock: short enough to sit out.
TEST(Goodbye, TheShippedQuitWaitIsTwoSeconds) {
  BrokenFrame peer(Fault::SilentAtQuit);
  CFrameTarget frame = FrameAt(peer.Address());
  const auto start = Clock::now();
  EXPECT_EQ(frame.DeleteKernel(), CFrameResults::kDeleteDone);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, milliseconds(2000));
  if (!RUNNING_ON_VALGRIND) {
    EXPECT_LE(took, milliseconds(2600));
  }
}

// A frame whose TCP handshake does not complete: its accept queue is full,
// so the kernel drops our SYN. One attempt, and the connect deadline (the
// 1 ms time-out rounded up to the old PC's clock tick, 15.625 ms) ends it
// long before any reply wait would.
TEST(Connect, AHandshakeThatDoesNotCompleteFailsAtOnce) {
  const std::string address = testsupport::UniqueLoopbackAddress();
  const auto o = testsupport::ParseAddress(address);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(21);
  std::memcpy(&sin.sin_addr, o.b, 4);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  // Fill the accept queue; nobody ever accepts.
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  CFrameTarget frame = FrameAt(address);
  const auto start = Clock::now();
  EXPECT_EQ(frame.CheckKernel(), CFrameResults::kCheckNoConnection);
  EXPECT_LT(Clock::now() - start, ftp::kReplyWait);
  for (int f : fillers) ::close(f);
  ::close(listener);
}

// A handshake that completed inside the connect deadline counts, however
// late the thread comes to look at it: here it is held up after the
// connect call for twice the deadline, as a loaded machine holds it.
TEST(Connect, AHandshakeThatCompletedCountsWhenTheThreadLooksLate) {
  BrokenFrame peer(Fault::None);
  CFrameTarget frame = FrameAt(peer.Address());
  const auto late = 2 * frame.m_ftp.limits.connect;
  frame.m_ftp.afterConnect = [late] { std::this_thread::sleep_for(late); };
  EXPECT_EQ(frame.DeleteKernel(), CFrameResults::kDeleteDone);
  EXPECT_EQ(peer.Count("DELE"), 1);
}

struct SequenceRow {
  const char* what;
  Fault fault;
  std::string listing;
  std::string box;
};

void PrintTo(const SequenceRow& r, std::ostream* os) { *os << r.what; }

class Sequence : public ::testing::TestWithParam<SequenceRow> {};

// The whole install against a broken frame: it stops before the delete,
// with the message of the check's result.
TEST_P(Sequence, StopsBeforeDeleting) {
  const auto& r = GetParam();
  BrokenFrame peer(r.fault, r.listing);
  CFrameTarget target = FrameAt(peer.Address());
  testsupport::KnownAddress frame(target);
  Operator op;
  install::RunInstall(frame, op);
  EXPECT_EQ(op.box, r.box);
  EXPECT_EQ(peer.Count("DELE"), 0);
  EXPECT_EQ(peer.Count("STOR"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    BeforeTheDelete, Sequence,
    ::testing::Values(SequenceRow{"421 greeting", Fault::Greeting421, "", install::FailureMessage(6)},
                      SequenceRow{"closes during login", Fault::CloseDuringLogin, "", install::FailureMessage(6)},
                      SequenceRow{"PORT refused", Fault::RefusesPort, "", install::FailureMessage(4)},
                      SequenceRow{"421 to PORT", Fault::Port421, "", install::FailureMessage(4)},
                      SequenceRow{"the name inside a longer one", Fault::None, "zarnovek.bin.old\r\n",
                                  install::FailureMessage(4)},
                      SequenceRow{"only plendix", Fault::None, "plendix.bin\r\n", install::FailureMessage(5)}));

}  // namespace
