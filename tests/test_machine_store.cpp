/*
 * Checks the look-up of one value in a registry export kept as a text file: which bytes each form
 * yields, how broken or huge input ends, and which owners and modes along the path keep the store
 * from being read. Parsing cases hand a string to FindValue through Find; the others lay out real
 * files and links and call FindValueInFile, whose last argument collects the complaint about a
 * refused store. Look-ups that might never end, or that must run under another uid, happen in a
 * forked child that reports through a pipe. The ownership cases give entries to other users, which
 * takes root.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "FrameOperations.h"
#include "InstallDoubles.h"
#include "InstallSequence.h"
#include "MachineStore.h"
#include "TestSupport.h"

using store::Bytes;

namespace {

constexpr char kKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlisdore\\Install";
// The first line is 10 bytes long, 8 for the word and 2 for its line end. head.substr(10)
// therefore leaves the section without the file header, ready to be put further down in a store.
constexpr char kHead4[] = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlisdore\\Install]\r\n";

// Reads from memory, so only the parsing is at work here and none of the checks on files and
// folders.
std::optional<Bytes> Find(const std::string& content, const char* name = "FrameIPAddr") {
  std::istringstream in(content);
  return store::FindValue(in, kKey, name);
}

// The text as regedit writes a version-5 file: UTF-16LE after a byte-order mark.
std::string Utf16(const std::u16string& text) {
  // The low byte of each unit goes first, as the mark FF FE announces: U+4E2D becomes 2D 4E, and
  // U+00E9 becomes E9 00.
  std::string out = "\xFF\xFE";
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// `expected` keeps two outcomes apart: empty Bytes for a value that is there with no data, as
// "hex:" gives, and nullopt for no value at all.
struct Case {
  const char* what;
  std::string content;
  std::optional<Bytes> expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class StoreCases : public ::testing::TestWithParam<Case> {};

TEST_P(StoreCases, YieldsTheValueBytesOrNothing) {
  const Case& c = GetParam();
  EXPECT_EQ(Find(c.content), c.expected) << c.what;
}

// A std::string, so that the cases can add literals to it with +, which two char arrays do not
// allow.
const std::string head = kHead4;

// A dword comes out lowest byte first, c0a80a05 as 05 0a a8 c0, while hex bytes keep their written
// order. A string gains a closing NUL, and a character beyond 8 bits becomes '?'. Deleting a key
// takes the keys below it along, so [-...\Quenlisdore] removes the value under Install. The NUL
// case gives its length, 24, because a plain literal would be cut at the NUL: 21 characters, the
// NUL, and the two of the line end.
INSTANTIATE_TEST_SUITE_P(
    Values, StoreCases,
    ::testing::Values(
        Case{"dword, least significant byte first", head + "\"FrameIPAddr\"=dword:c0a80a05\r\n",
             Bytes{0x05, 0x0a, 0xa8, 0xc0}},
        Case{"dword of fewer digits", head + "\"FrameIPAddr\"=dword:1\r\n", Bytes{1, 0, 0, 0}},
        Case{"binary, in stored order", head + "\"FrameIPAddr\"=hex:c0,a8,0a,05\r\n",
             Bytes{0xc0, 0xa8, 0x0a, 0x05}},
        Case{"empty binary is zero bytes", head + "\"FrameIPAddr\"=hex:\r\n", Bytes{}},
        Case{"three bytes", head + "\"FrameIPAddr\"=hex:01,02,03\r\n", Bytes{1, 2, 3}},
        Case{"five bytes", head + "\"FrameIPAddr\"=hex:01,02,03,04,05\r\n", Bytes{1, 2, 3, 4, 5}},
        Case{"qword as hex(b), eight bytes",
             head + "\"FrameIPAddr\"=hex(b):05,0a,a8,c0,00,00,00,00\r\n",
             Bytes{5, 0x0a, 0xa8, 0xc0, 0, 0, 0, 0}},
        Case{"hex(N) continued over lines",
             head + "\"FrameIPAddr\"=hex(2):41,\\\r\n  42,\\\r\n  43,00\r\n", Bytes{0x41, 0x42, 0x43, 0}},
        Case{"three characters give four bytes", head + "\"FrameIPAddr\"=\"ABC\"\r\n",
             Bytes{'A', 'B', 'C', 0}},
        Case{"escapes in a string", head + "\"FrameIPAddr\"=\"a\\\\\\\"\"\r\n", Bytes{'a', '\\', '"', 0}},
        Case{"names without regard to case",
             "REGEDIT4\r\n[hkey_local_machine\\software\\QUENLISDORE\\install]\r\n"
             "\"frameipaddr\"=dword:0a000001\r\n",
             Bytes{1, 0, 0, 0x0a}},
        Case{"line feeds alone, comments and blanks",
             "REGEDIT4\n; a comment\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlisdore\\Install]\n"
             "; another\n  \"FrameIPAddr\" = dword:00000000  \n",
             Bytes{0, 0, 0, 0}},
        Case{"the version-5 header in 8-bit",
             "Windows Registry Editor Version 5.00\r\n\r\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlisdore\\Install]\r\n\"FrameIPAddr\"=dword:ffffffff\r\n",
             Bytes{0xff, 0xff, 0xff, 0xff}},
        Case{"a version-5 file in UTF-16",
             Utf16(u"Windows Registry Editor Version 5.00\r\n\r\n"
                   u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlisdore\\Install]\r\n"
                   u"\"FrameIPAddr\"=\"\u00e9\u4e2d\"\r\n"),
             Bytes{0xe9, '?', 0}},
        Case{"the last definition wins",
             head + "\"FrameIPAddr\"=dword:1\r\n\"FrameIPAddr\"=dword:2\r\n", Bytes{2, 0, 0, 0}},
        Case{"a broken later line leaves the earlier value",
             head + "\"FrameIPAddr\"=dword:1\r\n\"FrameIPAddr\"=dword:xyz\r\n", Bytes{1, 0, 0, 0}},
        Case{"the same key in two sections",
             head + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n\"FrameIPAddr\"=dword:9\r\n" + head.substr(10) +
                 "\"FrameIPAddr\"=dword:3\r\n",
             Bytes{3, 0, 0, 0}},
        Case{"no such value", head + "\"Other\"=dword:1\r\n", std::nullopt},
        Case{"no such key",
             "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlisdore]\r\n\"FrameIPAddr\"=dword:1\r\n",
             std::nullopt},
        Case{"a child key is another key",
             "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlisdore\\Install\\Sub]\r\n"
             "\"FrameIPAddr\"=dword:1\r\n",
             std::nullopt},
        Case{"no header", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlisdore\\Install]\r\n\"FrameIPAddr\"=dword:1\r\n",
             std::nullopt},
        Case{"an empty file", "", std::nullopt},
        Case{"a deleted value", head + "\"FrameIPAddr\"=dword:1\r\n\"FrameIPAddr\"=-\r\n", std::nullopt},
        Case{"a deleted key",
             head + "\"FrameIPAddr\"=dword:1\r\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlisdore]\r\n",
             std::nullopt},
        Case{"a section header without its ]",
             "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlisdore\\Install\r\n\"FrameIPAddr\"=dword:1\r\n",
             std::nullopt},
        Case{"a string without its closing quote", head + "\"FrameIPAddr\"=\"ABC\r\n", std::nullopt},
        Case{"a name without its closing quote", head + "\"FrameIPAddr=dword:1\r\n", std::nullopt},
        Case{"text after a string", head + "\"FrameIPAddr\"=\"ABC\" x\r\n", std::nullopt},
        Case{"a dword of nine digits", head + "\"FrameIPAddr\"=dword:000000001\r\n", std::nullopt},
        Case{"a bad hex byte", head + "\"FrameIPAddr\"=hex:c0,a8x,0a,05\r\n", std::nullopt},
        Case{"a hex byte of three digits", head + "\"FrameIPAddr\"=hex:c0,a80,0a\r\n", std::nullopt},
        Case{"a trailing comma", head + "\"FrameIPAddr\"=hex:c0,a8,\r\n", std::nullopt},
        Case{"a continuation with nothing after it", head + "\"FrameIPAddr\"=hex:c0,\\\r\n", std::nullopt},
        Case{"an unknown type", head + "\"FrameIPAddr\"=qword:1\r\n", std::nullopt},
        Case{"a NUL in the line", head + std::string("\"FrameIPAddr\"=dword:1\0\r\n", 24), std::nullopt}));

// All the samples are asked for under the same kKey, the wow6432node one included. The dword
// samples come out lowest byte first, and the string sample ends in its NUL.
TEST(StoreSamples, ExportsFromTheOldPcYieldTheirValues) {
  struct Sample {
    const char* file;
    Bytes expected;
  };
  const Sample samples[] = {
      {"install-v5.reg", {0x05, 0x0a, 0xa8, 0xc0}},
      {"install-regedit4-binary.reg", {0xc0, 0xa8, 0x0a, 0x05}},
      {"install-v5-mixed.reg", {0x01, 0x00, 0x00, 0x0a}},
      {"install-string-value.reg", {0x41, 0x42, 0x43, 0x00}},
      {"install-v5-wow6432node.reg", {0x07, 0x0a, 0xa8, 0xc0}},
  };
  for (const auto& s : samples) {
    const auto path = testsupport::SourceDir() + "/tests/data/registry/" + s.file;
    EXPECT_EQ(store::FindValueInFile(path, kKey, "FrameIPAddr"), s.expected) << s.file;
  }
}

// The path holds backslashes and quotes, so the expected bytes show the export's escapes undone;
// the added 0 is the NUL that closes a string value.
TEST(StoreSamples, OtherValuesOfTheMixedExport) {
  const auto path = testsupport::SourceDir() + "/tests/data/registry/install-v5-mixed.reg";
  const std::string installPath = "C:\\Program Files\\Quenlisdore\\Frame \"Tools\"";
  Bytes expectedPath(installPath.begin(), installPath.end());
  expectedPath.push_back(0);
  EXPECT_EQ(store::FindValueInFile(path, kKey, "InstallPath"), expectedPath);
  EXPECT_EQ(store::FindValueInFile(path, kKey, "Blob")->size(), 32u);
  EXPECT_EQ(store::FindValueInFile(path, kKey, "")->size(), 14u);  // the default value
}

// The four paths are an absent file, a folder, a device and a pipe. All give the same nullopt as a
// store without the key, so a caller cannot tell them apart by the result.
TEST(StoreFile, MissingUnreadableOrSpecialFileHasNoKeys) {
  testsupport::TempDir dir;
  EXPECT_EQ(store::FindValueInFile(dir.File("absent.reg"), kKey, "FrameIPAddr"), std::nullopt);
  EXPECT_EQ(store::FindValueInFile(dir.Path(), kKey, "FrameIPAddr"), std::nullopt);
  // Neither an endless device nor a pipe without a writer holds the reader up.
  EXPECT_EQ(store::FindValueInFile("/dev/zero", kKey, "FrameIPAddr"), std::nullopt);
  // Opening a pipe for reading normally waits for a writer, and none ever comes here; a look-up
  // that waited would hang the test.
  ASSERT_EQ(::mkfifo(dir.File("pipe.reg").c_str(), 0600), 0);
  EXPECT_EQ(store::FindValueInFile(dir.File("pipe.reg"), kKey, "FrameIPAddr"), std::nullopt);
}

// The line is 64 MiB of one letter. The reading position is expected to stay under 1 MiB, which is
// where giving up early leaves it.
TEST(StoreFile, AFirstLineThatNeverEndsIsNoHeader) {
  // Read from a stream, not a file: a long first line ends the reading.
  std::istringstream in(std::string(64u << 20, 'R'));
  EXPECT_EQ(store::FindValue(in, kKey, "FrameIPAddr"), std::nullopt);
  EXPECT_LT(in.tellg(), std::streampos(1 << 20));
}

// Files that are no export of the key: each has no value, and reading one
// ends without a crash in one pass.
TEST(StoreFile, BadFilesHaveNoValue) {
  testsupport::TempDir dir;
  std::string binary;
  // The top byte of a 32-bit product that wraps around: scattered bytes, yet the same in every
  // run. i = 1 gives 9e and i = 2 gives 3c.
  for (unsigned i = 0; i < 1u << 20; ++i) binary.push_back(static_cast<char>((i * 2654435761u) >> 24));
  // Two of these carry the right key and the start of a good value line. The NUL case even has a
  // complete dword line after its 4096 NULs, and still no value may come of it.
  const struct {
    const char* name;
    std::string content;
  } files[] = {
      {"binary", binary},
      {"header then binary", head + binary},
      {"NUL bytes", head + std::string(4096, '\0') + "\"FrameIPAddr\"=dword:1\r\n" + std::string(16, '\0')},
      {"UTF-16 mark, then odd bytes", "\xFF\xFE\x57"},
      {"a continuation that never ends",
       head + "\"FrameIPAddr\"=hex:01,\\\r\n" + std::string(3u << 20, ' ') + "\\\r\n"},
  };
  for (const auto& f : files) {
    // One name serves all the contents; each pass replaces the file of the pass before.
    const auto path = dir.File("store.reg");
    testsupport::WriteFile(path, f.content);
    EXPECT_EQ(store::FindValueInFile(path, kKey, "FrameIPAddr"), std::nullopt) << f.name;
  }
}

TEST(StoreFile, AHundredMegabyteFileHasNoValue) {
  testsupport::TempDir dir;
  const auto path = dir.File("big.reg");
  {
    // The inner block ends the stream's life, and so writes out its buffer, before the look-up
    // opens the file.
    std::ofstream out(path, std::ios::binary);
    out << kHead4 << "\"FrameIPAddr\"=hex:";
    const std::string chunk(1 << 20, '7');
    for (int i = 0; i < 100; ++i) out << chunk;  // one line of 100 MB
    out << "\r\n";
    // Another 100 MiB, this time as comment lines of 1 MiB each, so the file goes on well past the
    // one huge value line.
    for (int i = 0; i < 100; ++i) out << "; " << std::string(1 << 20, 'c') << "\r\n";
  }
  EXPECT_EQ(store::FindValueInFile(path, kKey, "FrameIPAddr"), std::nullopt);
}

// Stores shaped to make a reader that looks at a continued line again for
// each of its pieces take time growing with the square of the file's size:
// one hex value continued by a backslash alone on each of a great many
// lines, after a long name or a long run of blanks. The value asked for
// follows them.
std::string Crafted(std::size_t size, bool blanks) {
  // For 3 MiB a quarter, 786432 bytes, goes to the name or the blanks. The rest holds nearly as
  // many 3-byte lines of a lone backslash. Going over the first part again for each of them would
  // touch some 600 thousand million bytes.
  std::string s = head;
  if (blanks)
    s += std::string(size / 4, ' ') + "\"Other\"=hex:00,\\\r\n";
  else
    s += "\"" + std::string(size / 4, 'N') + "\"=hex:00,\\\r\n";
  while (s.size() + 3 < size) s += "\\\r\n";
  // The "01" ends the long value properly, so the reader must come out of the continuation in good
  // order to see the FrameIPAddr line at all. These bytes take the file slightly past `size`.
  return s + "01\r\n\"FrameIPAddr\"=dword:c0a80a05\r\n";
}

// The value must be found as well as found in time: giving up on the long value and returning
// nothing would fail too.
TEST(StoreFile, ACraftedStoreIsReadWithoutAHang) {
  testsupport::TempDir dir;
  for (const bool blanks : {false, true}) {
    SCOPED_TRACE(blanks ? "blanks" : "a long name");
    const auto path = dir.File("crafted.reg");
    testsupport::WriteFile(path, Crafted(3u << 20, blanks));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(store::FindValueInFile(path, kKey, "FrameIPAddr"), (Bytes{0x05, 0x0a, 0xa8, 0xc0}));
    // Linear, this takes well under a second, even under valgrind; the
    // square of 3 MB takes hours.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

// Who may change the store. Each case lays out folders and files in a
// fresh folder of root's own (mode 0700), starting from etc/ (0755) that
// holds registry.reg (0644), and names one path as the store.
constexpr uid_t kOtherUser = 65534;

// One layout and its outcome. The complaint texts in the cases spell out uid 65534, so they must
// follow if kOtherUser changes.
struct TrustCase {
  const char* what;
  const char* store;  // the path named, below the fresh folder
  // Runs after the sound etc/registry.reg is in place, so a case only adds what differs or spoils
  // what is there.
  void (*arrange)(const std::string& root);
  // Empty when the store is read; null when it is not, silently; else the
  // path the complaint names.
  const char* blamed;
  // A part of the complaint. The test returns before using it when `blamed` is empty or null.
  const char* why;
};

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.what; }

// The ASSERT in these helpers leaves the helper only; the failure is recorded, but the calling
// test goes on.
void Chmod(const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }
// Follows a link to its target. To give away a link itself, a case has to use lchown.
void Chown(const std::string& path) { ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0) << path; }
// The mode is set in a second step because mkdir applies the umask: under umask 022 a request for
// 0777 would give 0755, and the cases about writable folders would have nothing to find.
void Folder(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  Chmod(path, mode);
}
// A relative target counts from the folder that holds the link, not from the working directory.
// The target need not exist yet.
void Link(const std::string& target, const std::string& at) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}
// Belongs to whoever runs the test, and its mode is set apart from the umask, so that only a
// case's own changes can make it unsound.
void SoundStore(const std::string& path) {
  testsupport::WriteFile(path, head + "\"FrameIPAddr\"=dword:c0a80a05\r\n");
  Chmod(path, 0644);
}

class StoreTrust : public ::testing::TestWithParam<TrustCase> {};

// Builds the sound layout, lets the case alter it, then looks the value up by the case's path.
// `log` receives what would otherwise be told to the operator.
TEST_P(StoreTrust, OnlyAStoreNoOneElseCanChangeIsRead) {
  const TrustCase& c = GetParam();
  testsupport::TempDir dir;
  const std::string root = dir.Path();
  Folder(root + "/etc", 0755);
  SoundStore(root + "/etc/registry.reg");
  c.arrange(root);
  std::ostringstream log;
  const auto value = store::FindValueInFile(root + "/" + c.store, kKey, "FrameIPAddr", log);
  // Null and empty are both silent and differ only in the value: null expects none, empty expects
  // the bytes of c0a80a05.
  if (c.blamed == nullptr || *c.blamed == '\0') {
    EXPECT_EQ(value, c.blamed == nullptr ? std::nullopt : std::optional(Bytes{0x05, 0x0a, 0xa8, 0xc0}));
    EXPECT_EQ(log.str(), "");
    return;
  }
  EXPECT_EQ(value, std::nullopt);
  const std::string line = log.str();
  // The only line feed must be the last character. For an empty log both sides come to npos, and
  // the next expectation catches that.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
  // The blank after each path keeps a folder from matching as the start of a longer path: ".../etc
  // " is not found in ".../etc/registry.reg ".
  EXPECT_NE(line.find(root + "/" + c.store + " "), std::string::npos) << line;
  EXPECT_NE(line.find(root + "/" + c.blamed + " "), std::string::npos) << line;
  EXPECT_NE(line.find(c.why), std::string::npos) << line;
}

// What the cases share: each folder passed on the way counts, also those reached through links,
// and the complaint names the first cause, not the store. A sticky folder may be writable by all
// as long as its own owner and the owner of the entry used in it are in order. Modes such as 0664
// and 0606 set one write bit each, which tells the group text from the others text.
INSTANTIATE_TEST_SUITE_P(
    Layouts, StoreTrust,
    ::testing::Values(
        TrustCase{"a sound store", "etc/registry.reg", [](const std::string&) {}, "", ""},
        TrustCase{"a read-only store", "etc/registry.reg",
                  [](const std::string& r) { Chmod(r + "/etc/registry.reg", 0400); }, "", ""},
        TrustCase{"the file writable by its group", "etc/registry.reg",
                  [](const std::string& r) { Chmod(r + "/etc/registry.reg", 0664); }, "etc/registry.reg",
                  "writable by its group (mode 0664)"},
        TrustCase{"the file writable by others", "etc/registry.reg",
                  [](const std::string& r) { Chmod(r + "/etc/registry.reg", 0606); }, "etc/registry.reg",
                  "writable by others (mode 0606)"},
        TrustCase{"the file owned by another user", "etc/registry.reg",
                  [](const std::string& r) { Chown(r + "/etc/registry.reg"); }, "etc/registry.reg",
                  "owned by uid 65534"},
        TrustCase{"the folder writable by its group", "etc/registry.reg",
                  [](const std::string& r) { Chmod(r + "/etc", 0775); }, "etc", "writable by its group"},
        TrustCase{"the folder sticky as /tmp is, the store root's", "etc/registry.reg",
                  [](const std::string& r) { Chmod(r + "/etc", 01777); }, "", ""},
        TrustCase{"a sticky folder, owned by another user", "etc/registry.reg",
                  [](const std::string& r) {
                    Chmod(r + "/etc", 01777);
                    Chown(r + "/etc");
                  },
                  "etc", "owned by uid 65534"},
        TrustCase{"a sticky folder, and a link in it another user owns", "shared/registry.reg",
                  [](const std::string& r) {
                    Folder(r + "/shared", 01777);
                    Link("../etc/registry.reg", r + "/shared/registry.reg");
                    // lchown gives away the link alone; Chown would follow it and change
                    // registry.reg, and the case would test a different owner.
                    ASSERT_EQ(::lchown((r + "/shared/registry.reg").c_str(), kOtherUser, kOtherUser), 0);
                  },
                  "shared", "writable by others (mode 1777), and its entry registry.reg belongs to uid 65534"},
        TrustCase{"a sticky folder, and a folder in it another user owns", "shared/theirs/registry.reg",
                  [](const std::string& r) {
                    // The sticky bit keeps users from renaming or removing what is not theirs, but
                    // the owner of an entry still can. So `theirs` decides here, although the file
                    // in it belongs to the test's user.
                    Folder(r + "/shared", 01777);
                    Folder(r + "/shared/theirs", 0755);
                    SoundStore(r + "/shared/theirs/registry.reg");
                    Chown(r + "/shared/theirs");
                  },
                  "shared", "and its entry theirs belongs to uid 65534"},
        TrustCase{"a sticky folder, and a folder of root's in it", "shared/mine/registry.reg",
                  [](const std::string& r) {
                    Folder(r + "/shared", 01777);
                    Folder(r + "/shared/mine", 0755);
                    SoundStore(r + "/shared/mine/registry.reg");
                  },
                  "", ""},
        TrustCase{"the grandparent writable by others", "top/etc/registry.reg",
                  [](const std::string& r) {
                    // Who can write to `top` can put another `etc` in place of this one, so sound
                    // modes further down do not help.
                    Folder(r + "/top", 0777);
                    Folder(r + "/top/etc", 0755);
                    SoundStore(r + "/top/etc/registry.reg");
                  },
                  "top", "writable by others (mode 0777)"},
        TrustCase{"the grandparent writable by its group", "top/etc/registry.reg",
                  [](const std::string& r) {
                    Folder(r + "/top", 0775);
                    Folder(r + "/top/etc", 0755);
                    SoundStore(r + "/top/etc/registry.reg");
                  },
                  "top", "writable by its group (mode 0775)"},
        TrustCase{"the grandparent owned by another user", "top/etc/registry.reg",
                  [](const std::string& r) {
                    Folder(r + "/top", 0755);
                    Folder(r + "/top/etc", 0755);
                    SoundStore(r + "/top/etc/registry.reg");
                    Chown(r + "/top");
                  },
                  "top", "owned by uid 65534"},
        TrustCase{"a path back through .. to a sound store", "top/../etc/registry.reg",
                  [](const std::string& r) { Folder(r + "/top", 0755); }, "", ""},
        TrustCase{"the folder owned by another user", "etc/registry.reg",
                  [](const std::string& r) { Chown(r + "/etc"); }, "etc", "owned by uid 65534"},
        TrustCase{"a link to the store, from a sound folder", "conf/registry.reg",
                  [](const std::string& r) {
                    Folder(r + "/conf", 0755);
                    Link("../etc/registry.reg", r + "/conf/registry.reg");
                  },
                  "", ""},
        TrustCase{"a link to a link to the store", "conf/registry.reg",
                  [](const std::string& r) {
                    Folder(r + "/conf", 0755);
                    // Points at current.reg before that exists; symlink does not look at its
                    // target.
                    Link(r + "/conf/current.reg", r + "/conf/registry.reg");
                    Link("../etc/registry.reg", r + "/conf/current.reg");
                  },
                  "", ""},
        TrustCase{"a link in a folder others may write", "open/registry.reg",
                  [](const std::string& r) {
                    Folder(r + "/open", 0777);
                    Link(r + "/etc/registry.reg", r + "/open/registry.reg");
                  },
                  "open", "writable by others (mode 0777)"},
        TrustCase{"a link to a store in a folder others may write", "etc/registry.reg",
                  [](const std::string& r) {
                    Folder(r + "/open", 0777);
                    SoundStore(r + "/open/registry.reg");
                    // The name has to be freed first, as symlink fails on an existing one. The
                    // path named in the case then lies in a sound folder and only its target does
                    // not.
                    ASSERT_EQ(::unlink((r + "/etc/registry.reg").c_str()), 0);
                    Link("../open/registry.reg", r + "/etc/registry.reg");
                  },
                  "open", "writable by others (mode 0777)"},
        TrustCase{"a link to a store through a folder others may write", "conf/registry.reg",
                  [](const std::string& r) {
                    Folder(r + "/conf", 0755);
                    Folder(r + "/open", 0777);
                    // `sub` and the store in it are sound in themselves; what counts against them
                    // is `open`, which the link's target passes through.
                    Folder(r + "/open/sub", 0755);
                    SoundStore(r + "/open/sub/registry.reg");
                    Link("../open/sub/registry.reg", r + "/conf/registry.reg");
                  },
                  "open", "writable by others (mode 0777)"},
        TrustCase{"a folder on the way that is a link through a folder others may write", "via/registry.reg",
                  [](const std::string& r) {
                    Folder(r + "/open", 0777);
                    Folder(r + "/open/sub", 0755);
                    SoundStore(r + "/open/sub/registry.reg");
                    Link(r + "/open/sub", r + "/via");
                  },
                  "open", "writable by others (mode 0777)"},
        TrustCase{"a folder on the way that is a link to a sound folder", "via/registry.reg",
                  [](const std::string& r) { Link("etc", r + "/via"); }, "", ""},
        TrustCase{"links that loop", "etc/loop.reg",
                  [](const std::string& r) { Link("loop.reg", r + "/etc/loop.reg"); }, nullptr, ""},
        TrustCase{"a link to a store another user owns", "etc/registry.reg",
                  [](const std::string& r) {
                    SoundStore(r + "/etc/theirs.reg");
                    Chown(r + "/etc/theirs.reg");
                    ASSERT_EQ(::unlink((r + "/etc/registry.reg").c_str()), 0);
                    Link("theirs.reg", r + "/etc/registry.reg");
                  },
                  "etc/theirs.reg", "owned by uid 65534"}));

// As many links as the kernel itself follows lead to the store; one more
// is taken for a loop.
TEST(StoreTrust, AChainOfLinksIsFollowedToItsBound) {
  // Link 1 points at the file and each further one at the link before it, so opening link i
  // follows i links: link40 still yields the value and link41 does not. Neither says anything.
  constexpr int kBound = 40;
  testsupport::TempDir dir;
  const std::string root = dir.Path();
  Folder(root + "/etc", 0755);
  SoundStore(root + "/etc/registry.reg");
  std::string last = "registry.reg";
  for (int i = 1; i <= kBound + 1; ++i) {
    const std::string name = "link" + std::to_string(i);
    Link(last, root + "/etc/" + name);
    last = name;
    std::ostringstream log;
    const auto value = store::FindValueInFile(root + "/etc/" + name, kKey, "FrameIPAddr", log);
    EXPECT_EQ(value.has_value(), i <= kBound) << i << " links";
    EXPECT_EQ(log.str(), "");
  }
}

// Links that lead to each other and never to the store: the look-up gives
// up on them at the bound, with nothing read and nothing told. It runs in
// a child, so that a look-up that followed them for ever fails the test
// instead of holding it.
TEST(StoreTrust, ALoopOfLinksOnTheWayToTheStoreEnds) {
  // `lay` turns the sound layout into the loop, and `path` is what the look-up is then given.
  struct Loop {
    const char* what;
    const char* path;
    std::function<void(const std::string&)> lay;
  };
  const Loop loops[] = {
      {"two links to each other", "etc/registry.reg",
       [](const std::string& r) {
         ASSERT_EQ(::unlink((r + "/etc/registry.reg").c_str()), 0);
         Link("other.reg", r + "/etc/registry.reg");
         Link("registry.reg", r + "/etc/other.reg");
       }},
      {"a folder on the way that leads back to itself", "via/etc/registry.reg",
       [](const std::string& r) {
         Link("back", r + "/via");
         Link("via", r + "/back");
       }},
      {"a link through a link to its own folder", "etc/registry.reg",
       [](const std::string& r) {
         // `up` leads back to etc itself, so registry.reg leads to up/registry.reg, which is
         // registry.reg again. The name has to be looked up anew each round, with two links
         // followed every time.
         ASSERT_EQ(::unlink((r + "/etc/registry.reg").c_str()), 0);
         Link(".", r + "/etc/up");
         Link("up/registry.reg", r + "/etc/registry.reg");
       }},
  };
  for (const auto& loop : loops) {
    SCOPED_TRACE(loop.what);
    testsupport::TempDir dir;
    const std::string root = dir.Path();
    Folder(root + "/etc", 0755);
    SoundStore(root + "/etc/registry.reg");
    loop.lay(root);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    // The child answers with one letter, V or N, followed by its log, and leaves through _exit so
    // that no destructor or exit handler of the parent's runs twice.
    if (pid == 0) {
      ::close(fds[0]);
      std::ostringstream log;
      const auto value = store::FindValueInFile(root + "/" + loop.path, kKey, "FrameIPAddr", log);
      const std::string out = (value ? "V" : "N") + log.str();
      ::_exit(::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 2);
    }
    ASSERT_GT(pid, 0);
    ::close(fds[1]);
    // Bounds a hang only.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool ended = false;
    // Asks for the child first and looks at the clock second, so a child that has just ended
    // counts as ended even at the deadline. WNOHANG makes the question return at once.
    while (!(ended = ::waitpid(pid, nullptr, WNOHANG) == pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The second waitpid blocks, but only until the killed child is gone; without it a zombie
    // would stay behind.
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    char said[256];
    // Both write ends are closed by now, so this returns what the child wrote, or 0 if it wrote
    // nothing, and does not wait.
    const ssize_t n = ::read(fds[0], said, sizeof said);
    ::close(fds[0]);
    ASSERT_TRUE(ended) << "still following the links";
    // A lone "N" means no value and an empty log. An empty string, from a child that failed before
    // writing, does not pass.
    EXPECT_EQ(std::string(said, n > 0 ? static_cast<std::size_t>(n) : 0), "N");
  }
}

// The store as a user other than root reads it, in a folder of that
// user's own under the real /tmp: sticky, so what counts is who owns the
// entry below it. The look-up runs in a child with the user's ids.
constexpr uid_t kOperator = 64999;

// What the child saw, carried back over the pipe. A child that fails before its report leaves both
// members empty.
struct Seen {
  std::optional<Bytes> value;
  std::string log;
};

// Looks the value up under `uid` and brings back the result. The change of ids is for good, so it
// happens in a child and the test itself stays root.
Seen ReadAs(uid_t uid, const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The order matters: groups first, the user last, since without root the process could no
    // longer change its groups. Setting the real, effective and saved ids together leaves no way
    // back.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
      ::_exit(2);
    std::ostringstream log;
    const auto value = store::FindValueInFile(path, kKey, "FrameIPAddr", log);
    // The value's bytes as hex, so that none of them ends the line.
    std::string out = value ? "V" : "N";
    for (const auto byte : value.value_or(Bytes{})) {
      // Two digits and the closing NUL.
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", byte);
      out += hex;
    }
    // The first line is the value and the rest the log. For c0a80a05 the report starts with
    // V050aa8c0.
    out += "\n" + log.str();
    const bool whole = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(whole ? 0 : 3);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  // Reads to the end before waiting for the child: a log larger than the pipe's buffer would
  // otherwise block the child while the parent waits for it.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Seen seen;
  const std::size_t eol = got.find('\n');
  if (eol == std::string::npos) return seen;
  if (got.front() == 'V') {
    // Makes the value present before any byte is added, so that a value of zero bytes is not
    // mistaken for none.
    seen.value.emplace();
    // Starts behind the letter and takes two digits at a time. In V050aa8c0 the line ends at 9, so
    // i runs over 1, 3, 5 and 7.
    for (std::size_t i = 1; i + 1 < eol; i += 2)
      seen.value->push_back(static_cast<std::uint8_t>(std::stoul(got.substr(i, 2), nullptr, 16)));
  }
  seen.log = got.substr(eol + 1);
  return seen;
}

// Changes only the owners of the folder and the file and leaves the modes alone. The user's own
// and root's are accepted; a folder of a third user's is refused, and the complaint names /tmp and
// the entry in it.
TEST(StoreTrust, AStoreUnderTmpInAFolderOfTheUsersOwn) {
  struct stat tmp{};
  ASSERT_EQ(::stat("/tmp", &tmp), 0);
  ASSERT_TRUE((tmp.st_mode & S_ISVTX) != 0 && (tmp.st_mode & S_IWOTH) != 0 && tmp.st_uid == 0)
      << "/tmp is expected sticky, writable by all and root's";
  // mkdtemp writes the name it picked over the six X in this string, so the string must be
  // writable and its length stays the same.
  std::string made = "/tmp/quorvane-store-XXXXXX";
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  const std::string folder = made;
  const std::string path = folder + "/registry.reg";
  SoundStore(path);
  // mkdtemp makes the folder with mode 0700, which would shut the other user out before ownership
  // came into play.
  Chmod(folder, 0755);
  struct Owners {
    uid_t folder;
    uid_t file;
    bool read;
  };
  for (const Owners o : {Owners{kOperator, kOperator, true}, Owners{kOperator, 0, true}, Owners{0, 0, true},
                         Owners{kOtherUser, 0, false}}) {
    SCOPED_TRACE(testing::Message() << "folder uid " << o.folder << ", file uid " << o.file);
    ASSERT_EQ(::chown(folder.c_str(), o.folder, o.folder), 0);
    ASSERT_EQ(::chown(path.c_str(), o.file, o.file), 0);
    const Seen seen = ReadAs(kOperator, path);
    if (o.read) {
      EXPECT_EQ(seen.value, (Bytes{0x05, 0x0a, 0xa8, 0xc0}));
      EXPECT_EQ(seen.log, "");
    } else {
      EXPECT_EQ(seen.value, std::nullopt);
      // substr(5) drops "/tmp/" and leaves the entry's bare name. The uids in the text are
      // kOtherUser and kOperator written out.
      EXPECT_EQ(seen.log, "machine store " + path + " ignored: the folder /tmp is writable by others (mode 1777), and its entry " +
                              folder.substr(5) + " belongs to uid 65534, neither root nor the user running this "
                              "program (uid 64999)\n");
    }
  }
  // The folder must be empty before rmdir can remove it, so the store goes first.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::rmdir(folder.c_str()), 0);
}

// A store that is sound but kept from this user: the operator is told why
// there is no address, where a missing store says nothing.
TEST(StoreTrust, AStoreThisUserMayNotReachOrReadIsToldInOneLine) {
  std::string made = "/tmp/quorvane-store-XXXXXX";
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  const std::string folder = made;
  const std::string path = folder + "/registry.reg";
  SoundStore(path);
  // An empty `log` also means that the value is expected; the two always go together here.
  struct Modes {
    mode_t folder;
    mode_t file;
    std::string log;
  };
  // Folder and file stay root's, so for kOperator only the bits for others count: 0600 keeps the
  // file from being read, and 0700 keeps the folder from being passed through.
  for (const Modes& c : {Modes{0755, 0644, ""},
                        Modes{0755, 0600, "machine store " + path + " ignored: the file " + path +
                                             " may not be read by this user\n"},
                        Modes{0700, 0644, "machine store " + path + " ignored: the folder " + folder +
                                             " may not be searched by this user\n"}}) {
    SCOPED_TRACE(testing::Message() << std::oct << "folder mode " << c.folder << ", file mode " << c.file);
    Chmod(folder, c.folder);
    Chmod(path, c.file);
    const Seen seen = ReadAs(kOperator, path);
    EXPECT_EQ(seen.value, c.log.empty() ? std::optional(Bytes{0x05, 0x0a, 0xa8, 0xc0}) : std::nullopt);
    EXPECT_EQ(seen.log, c.log);
  }
  // The last case left the folder at 0700. Without this the look-up would report the folder and
  // never find out that absent.reg is missing.
  Chmod(folder, 0755);
  const Seen missing = ReadAs(kOperator, folder + "/absent.reg");
  EXPECT_EQ(missing.value, std::nullopt);
  EXPECT_EQ(missing.log, "");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::rmdir(folder.c_str()), 0);
}

// What an unsafe store means for an install: no address (reason 1), and
// the frame it names hears nothing.
TEST(StoreTrust, AStoreOthersMayWriteSendsTheKernelNowhere) {
  testsupport::FrameSimulator sim("both");
  const auto o = testsupport::ParseAddress(sim.Address());
  char dword[9];
  // Eight digits and the NUL fill the buffer. The first part of the address becomes the highest
  // byte: 127, 1, 2, 3 gives 7f010203.
  std::snprintf(dword, sizeof dword, "%02x%02x%02x%02x", o.b[0], o.b[1], o.b[2], o.b[3]);
  testsupport::TempDir dir;
  const std::string etc = dir.File("etc");
  Folder(etc, 0755);
  const std::string path = etc + "/registry.reg";
  testsupport::WriteFile(path, head + "\"FrameIPAddr\"=dword:" + dword + "\r\n");
  const testsupport::ScopedEnv env(store::kStorePathVariable, path.c_str());
  // Declared before the variable that names it, so the folder outlives the setting.
  const testsupport::TempDir emptyDrive;
  const testsupport::ScopedEnv drive("QUORVANE_DRIVE_A", emptyDrive.Path().c_str());

  struct Layout {
    std::string folder;  // the one folder whose mode is not the sound one
    mode_t mode;
  };
  // The store's own folder, then the one above it.
  for (const Layout& l : {Layout{etc, 0755}, Layout{etc, 0770}, Layout{etc, 0707}, Layout{dir.Path(), 0770},
                          Layout{dir.Path(), 0707}}) {
    SCOPED_TRACE(l.folder + " " + std::to_string(l.mode));
    // The mode this folder goes back to after the pass, and also the mark of the one sound layout:
    // only the first entry has mode and sound mode alike.
    const mode_t sound = l.folder == etc ? 0755 : 0700;
    Chmod(l.folder, l.mode);
    // A new target for each pass, so an address found in the sound pass cannot carry over into the
    // refused ones.
    CFrameTarget target{};
    // Used without KnownAddress, so the address has to come from the store.
    CTargetOperations frame(target);
    testsupport::OkOperator op;
    ::testing::internal::CaptureStderr();
    install::RunInstall(frame, op);
    const std::string told = ::testing::internal::GetCapturedStderr();
    // Set back before the next pass, so that only one folder at a time is at fault.
    Chmod(l.folder, sound);
    if (l.mode == sound) {
      EXPECT_EQ(told, "");
      // A sound store: the check reaches the frame (and stops there, with
      // no drive A: to read).
      EXPECT_EQ(target.m_szAddress, sim.Address());
      EXPECT_GT(sim.Count("CONNECT"), 0);
    } else {
      EXPECT_EQ(op.box, install::FailureMessage(install::kReasonAddress));
      EXPECT_STREQ(target.m_szAddress, "");
      // One line on stderr, naming the store and the folder at fault.
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(l.mode));
      // 0770 lacks the write bit for others and is told as "its group"; 0707 has it and is told as
      // "others". The mode is printed with four octal digits.
      EXPECT_EQ(told, "machine store " + path + " ignored: the folder " + l.folder + " is writable by " +
                          ((l.mode & S_IWOTH) == 0 ? "its group" : "others") + " (mode " + mode + ")\n");
    }
  }
  // Counted over all five passes: the single connection is that of the sound layout, and the four
  // refused ones added none.
  EXPECT_EQ(sim.Count("CONNECT"), 1);
}

TEST(StoreFile, PathFromTheEnvironment) {
  {
    // With null for the value the built-in path is expected. The inner block ends this setting
    // before the next one is made.
    testsupport::ScopedEnv env(store::kStorePathVariable, nullptr);
    EXPECT_EQ(store::StorePath(), "/etc/quorvane/registry.reg");
  }
  testsupport::ScopedEnv env(store::kStorePathVariable, "/tmp/elsewhere.reg");
  EXPECT_EQ(store::StorePath(), "/tmp/elsewhere.reg");
}

}  // namespace
