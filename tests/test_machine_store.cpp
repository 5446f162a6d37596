#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "MachineStore.h"
#include "TestSupport.h"

using store::Bytes;

namespace {

constexpr char kKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlisdore\\Install";
constexpr char kHead4[] = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlisdore\\Install]\r\n";

std::optional<Bytes> Find(const std::string& content, const char* name = "FrameIPAddr") {
  std::istringstream in(content);
  return store::FindValue(in, kKey, name);
}

// The text as regedit writes a version-5 file: UTF-16LE after a byte-order mark.
std::string Utf16(const std::u16string& text) {
  std::string out = "\xFF\xFE";
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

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

const std::string head = kHead4;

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
  };
  for (const auto& s : samples) {
    const auto path = testsupport::SourceDir() + "/tests/data/registry/" + s.file;
    EXPECT_EQ(store::FindValueInFile(path, kKey, "FrameIPAddr"), s.expected) << s.file;
  }
}

TEST(StoreSamples, OtherValuesOfTheMixedExport) {
  const auto path = testsupport::SourceDir() + "/tests/data/registry/install-v5-mixed.reg";
  const std::string installPath = "C:\\Program Files\\Quenlisdore\\Frame \"Tools\"";
  Bytes expectedPath(installPath.begin(), installPath.end());
  expectedPath.push_back(0);
  EXPECT_EQ(store::FindValueInFile(path, kKey, "InstallPath"), expectedPath);
  EXPECT_EQ(store::FindValueInFile(path, kKey, "Blob")->size(), 32u);
  EXPECT_EQ(store::FindValueInFile(path, kKey, "")->size(), 14u);  // the default value
}

TEST(StoreFile, MissingUnreadableOrSpecialFileHasNoKeys) {
  testsupport::TempDir dir;
  EXPECT_EQ(store::FindValueInFile(dir.File("absent.reg"), kKey, "FrameIPAddr"), std::nullopt);
  EXPECT_EQ(store::FindValueInFile(dir.Path(), kKey, "FrameIPAddr"), std::nullopt);
  // Neither an endless device nor a pipe without a writer holds the reader up.
  EXPECT_EQ(store::FindValueInFile("/dev/zero", kKey, "FrameIPAddr"), std::nullopt);
  ASSERT_EQ(::mkfifo(dir.File("pipe.reg").c_str(), 0600), 0);
  EXPECT_EQ(store::FindValueInFile(dir.File("pipe.reg"), kKey, "FrameIPAddr"), std::nullopt);
}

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
  for (unsigned i = 0; i < 1u << 20; ++i) binary.push_back(static_cast<char>((i * 2654435761u) >> 24));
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
    const auto path = dir.File("store.reg");
    testsupport::WriteFile(path, f.content);
    EXPECT_EQ(store::FindValueInFile(path, kKey, "FrameIPAddr"), std::nullopt) << f.name;
  }
}

TEST(StoreFile, AHundredMegabyteFileHasNoValue) {
  testsupport::TempDir dir;
  const auto path = dir.File("big.reg");
  {
    std::ofstream out(path, std::ios::binary);
    out << kHead4 << "\"FrameIPAddr\"=hex:";
    const std::string chunk(1 << 20, '7');
    for (int i = 0; i < 100; ++i) out << chunk;  // one line of 100 MB
    out << "\r\n";
    for (int i = 0; i < 100; ++i) out << "; " << std::string(1 << 20, 'c') << "\r\n";
  }
  EXPECT_EQ(store::FindValueInFile(path, kKey, "FrameIPAddr"), std::nullopt);
}

TEST(StoreFile, PathFromTheEnvironment) {
  {
    testsupport::ScopedEnv env(store::kStorePathVariable, nullptr);
    EXPECT_EQ(store::StorePath(), "/etc/quorvane/registry.reg");
  }
  testsupport::ScopedEnv env(store::kStorePathVariable, "/tmp/elsewhere.reg");
  EXPECT_EQ(store::StorePath(), "/tmp/elsewhere.reg");
}

}  // namespace
