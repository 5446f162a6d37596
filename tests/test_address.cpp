/*
 * Checks how a frame target gets its address, either from an install value in a registry export
 * file or from four octets given directly. The fixture writes that file into a folder of its own
 * and points the store's path variable at it, so a look-up reads just the text its test wrote.
 * Tables of rows cover values that are taken, values that are refused, and the choice between two
 * keys. Refused values must also leave the address and the raw value bytes as they were.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "FrameTarget.h"
#include "MachineStore.h"
#include "TestSupport.h"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// A store whose install key holds FrameIPAddr with the given data.
class StoreFixture : public ::testing::Test {
 protected:
  // The data goes in raw after the equals sign, so each row picks its own type: dword:, hex: or a
  // quoted string. A second call replaces the whole file.
  void Store(const std::string& data) {
    testsupport::WriteFile(m_path, "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlisdore\\Install]\r\n"
                                   "\"FrameIPAddr\"=" + data + "\r\n");
  }
  TempDir m_dir;
  std::string m_path = m_dir.File("registry.reg");
  // The order of these members matters: the path needs the folder and the variable needs the path.
  // Destruction runs backwards, so the variable is restored before the folder is removed.
  ScopedEnv m_env{store::kStorePathVariable, m_path.c_str()};
};

// Compares as many bytes as the list holds, so p must point to at least that many.
void ExpectBytes(const void* p, std::initializer_list<int> bytes) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  int i = 0;
  for (int expected : bytes) {
    EXPECT_EQ(b[i], expected) << "byte " << i;
    ++i;
  }
}

struct Good {
  const char* data;
  const char* text;
  // Expected in both m_inAddr and m_abRegValue, in the order of the dotted text.
  std::uint8_t octets[4];
};

// GoogleTest finds PrintTo by argument-dependent lookup and shows the row's data in its messages
// instead of a dump of bytes.
void PrintTo(const Good& g, std::ostream* os) { *os << g.data; }

class LookUpGood : public StoreFixture, public ::testing::WithParamInterface<Good> {};

TEST_P(LookUpGood, FormsTheAddressFromTheValue) {
  const Good& g = GetParam();
  Store(g.data);
  CFrameTarget frame{};
  EXPECT_EQ(frame.LookUpAddress(), CFrameResults::kLookUpDone);
  EXPECT_STREQ(frame.m_szAddress, g.text);
  EXPECT_EQ(std::memcmp(&frame.m_inAddr, g.octets, 4), 0);
  EXPECT_EQ(std::memcmp(frame.m_abRegValue, g.octets, 4), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Values, LookUpGood,
    ::testing::Values(Good{"dword:c0a80a05", "192.168.10.5", {0xc0, 0xa8, 0x0a, 0x05}},
                      Good{"dword:0a000001", "10.0.0.1", {10, 0, 0, 1}},
                      Good{"hex:c0,a8,0a,05", "5.10.168.192", {5, 10, 168, 192}},
                      Good{"dword:00000000", "0.0.0.0", {0, 0, 0, 0}},
                      Good{"dword:ffffffff", "255.255.255.255", {255, 255, 255, 255}},
                      Good{"\"ABC\"", "0.67.66.65", {0, 67, 66, 65}},
                      Good{"hex(7):01,02,03,04", "4.3.2.1", {4, 3, 2, 1}}));

struct Bad {
  const char* data;
  // What the one line on stderr says after "machine store PATH ignored: ";
  // empty for no line.
  const char* told;
};

void PrintTo(const Bad& b, std::ostream* os) { *os << b.data; }

class LookUpBad : public StoreFixture, public ::testing::WithParamInterface<Bad> {};

TEST_P(LookUpBad, FailsLeavesTheRecordAsItWasAndSaysWhatTheValueIs) {
  Store(GetParam().data);
  CFrameTarget frame{};
  // The record starts with an address and a marked value byte, so that a failed look-up that
  // clears or half fills it is noticed.
  frame.SetAddress(10, 1, 2, 3);
  frame.m_abRegValue[0] = 0x77;
  const CFrameTarget before = frame;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(frame.LookUpAddress(), CFrameResults::kLookUpFailed);
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_STREQ(frame.m_szAddress, "10.1.2.3");
  EXPECT_EQ(std::memcmp(&frame.m_inAddr, &before.m_inAddr, sizeof frame.m_inAddr), 0);
  EXPECT_EQ(std::memcmp(frame.m_abRegValue, before.m_abRegValue, 4), 0);
  // The whole of stderr is compared, line end included, so a second message or a change of wording
  // fails the row.
  const std::string expected = *GetParam().told == '\0'
                                   ? ""
                                   : "machine store " + m_path + " ignored: the value \"FrameIPAddr\" of " +
                                         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlisdore\\Install] is " +
                                         GetParam().told + "; it must be of 4 bytes (a dword, or binary of 4 bytes)\n";
  EXPECT_EQ(told, expected);
}

// Lengths on both sides of four are refused rather than cut or padded. A string counts its
// terminator: "ABCD" has four characters but five bytes.
INSTANTIATE_TEST_SUITE_P(
    Values, LookUpBad,
    ::testing::Values(Bad{"hex:", "binary (hex:), of 0 bytes"}, Bad{"hex:01,02,03", "binary (hex:), of 3 bytes"},
                      Bad{"hex:01,02,03,04,05", "binary (hex:), of 5 bytes"},
                      Bad{"hex(b):05,0a,a8,c0,00,00,00,00", "of type hex(b), of 8 bytes"},
                      Bad{"\"ABCD\"", "a string, its terminator included, of 5 bytes"},
                      Bad{"\"\"", "a string, its terminator included, of 1 byte"},
                      Bad{"dword:nothex", ""}));

// A 64-bit Windows exports a 32-bit program's key under WOW6432Node; the
// key without it, where there is one, is the key.
struct Views {
  const char* what;
  // Raw text of one or more sections, so that a row can set their order in the file and add
  // deletions.
  std::string sections;
  const char* address;  // nullptr: the look-up fails
};

void PrintTo(const Views& v, std::ostream* os) { *os << v.what; }

class LookUpViews : public StoreFixture, public ::testing::WithParamInterface<Views> {};

constexpr char kPlain[] = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlisdore\\Install]\r\n";
constexpr char kWow[] = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Quenlisdore\\Install]\r\n";

TEST_P(LookUpViews, TakesTheKeyWithoutWow6432NodeFirst) {
  testsupport::WriteFile(m_path, "REGEDIT4\r\n\r\n" + GetParam().sections);
  CFrameTarget frame{};
  if (GetParam().address == nullptr) {
    EXPECT_EQ(frame.LookUpAddress(), CFrameResults::kLookUpFailed);
    EXPECT_STREQ(frame.m_szAddress, "");
  } else {
    EXPECT_EQ(frame.LookUpAddress(), CFrameResults::kLookUpDone);
    EXPECT_STREQ(frame.m_szAddress, GetParam().address);
  }
}

// These are std::string so that kPlain + kOne joins text; two character arrays cannot be added.
const std::string kOne = "\"FrameIPAddr\"=dword:0a000001\r\n";
const std::string kTwo = "\"FrameIPAddr\"=dword:0a000002\r\n";

INSTANTIATE_TEST_SUITE_P(
    Keys, LookUpViews,
    ::testing::Values(Views{"WOW6432Node only", kWow + kTwo, "10.0.0.2"},
                      Views{"both, the plain key first", kPlain + kOne + kWow + kTwo, "10.0.0.1"},
                      Views{"both, WOW6432Node first", kWow + kTwo + kPlain + kOne, "10.0.0.1"},
                      Views{"the plain key without the value", kWow + kTwo + kPlain + "\"Other\"=dword:1\r\n",
                            nullptr},
                      Views{"the plain key deleted", kPlain + kOne + kWow + kTwo +
                                                         "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlisdore]\r\n",
                            "10.0.0.2"},
                      Views{"WOW6432Node deleted with all of SOFTWARE",
                            kWow + kTwo + "[-HKEY_LOCAL_MACHINE\\SOFTWARE]\r\n", nullptr},
                      Views{"WOW6432Node under another root", "[HKEY_CURRENT_USER\\SOFTWARE\\WOW6432Node\\"
                                                              "Quenlisdore\\Install]\r\n" + kTwo,
                            nullptr}));

TEST_F(StoreFixture, AValueOfTheWrongLengthUnderWow6432NodeNamesThatKey) {
  testsupport::WriteFile(m_path, "REGEDIT4\r\n\r\n" + std::string(kWow) + "\"FrameIPAddr\"=\"10.0.0.1\"\r\n");
  CFrameTarget frame{};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(frame.LookUpAddress(), CFrameResults::kLookUpFailed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "machine store " + m_path + " ignored: the value \"FrameIPAddr\" of " +
                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Quenlisdore\\Install] is a string, its terminator "
                "included, of 9 bytes; it must be of 4 bytes (a dword, or binary of 4 bytes)\n");
}

// Two failures in turn on one frame: the key is there without the value, then the file itself is
// gone while the variable still names it.
TEST_F(StoreFixture, NoKeyOrNoValueFails) {
  testsupport::WriteFile(m_path, "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlisdore\\Install]\r\n"
                                 "\"Other\"=dword:01020304\r\n");
  CFrameTarget frame{};
  EXPECT_EQ(frame.LookUpAddress(), CFrameResults::kLookUpFailed);
  EXPECT_STREQ(frame.m_szAddress, "");
  ::unlink(m_path.c_str());
  EXPECT_EQ(frame.LookUpAddress(), CFrameResults::kLookUpFailed);
  EXPECT_STREQ(frame.m_szAddress, "");
}

TEST_F(StoreFixture, FailedLookUpAfterAGoodOneKeepsTheEarlierAddress) {
  Store("dword:c0a80a05");
  CFrameTarget frame{};
  ASSERT_EQ(frame.LookUpAddress(), CFrameResults::kLookUpDone);
  // Replaces the good value with one byte. The next look-up has to read the file again; a
  // remembered result would succeed here.
  Store("hex:01");
  EXPECT_EQ(frame.LookUpAddress(), CFrameResults::kLookUpFailed);
  EXPECT_STREQ(frame.m_szAddress, "192.168.10.5");
  ExpectBytes(&frame.m_inAddr, {0xc0, 0xa8, 0x0a, 0x05});
  ExpectBytes(frame.m_abRegValue, {0xc0, 0xa8, 0x0a, 0x05});
}

TEST(ReadInstallValue, ExactSizeOnly) {
  TempDir dir;
  const auto path = dir.File("registry.reg");
  ScopedEnv env(store::kStorePathVariable, path.c_str());
  testsupport::WriteFile(path, "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlisdore\\Install]\r\n"
                               "\"Six\"=hex:01,02,03,04,05,06\r\n");
  // Two bytes longer than the value, so that a write past the requested six shows in the last two.
  std::uint8_t buffer[8] = {};
  EXPECT_EQ(ReadInstallValue("Six", buffer, 6), kValueRead);
  ExpectBytes(buffer, {1, 2, 3, 4, 5, 6, 0, 0});
  // Value names match regardless of case.
  EXPECT_EQ(ReadInstallValue("six", buffer, 6), kValueRead);
  // A size below or above the stored six bytes is refused; there is no partial read.
  EXPECT_EQ(ReadInstallValue("Six", buffer, 5), kValueNotRead);
  EXPECT_EQ(ReadInstallValue("Six", buffer, 8), kValueNotRead);
  EXPECT_EQ(ReadInstallValue("Seven", buffer, 6), kValueNotRead);
}

TEST(SetAddress, FormsTheTextAndLeavesTheValueBytes) {
  CFrameTarget frame{};
  EXPECT_STREQ(frame.m_szAddress, "");  // not "0.0.0.0" before any address
  // Marks a byte that SetAddress must not touch: only a look-up fills the value bytes.
  frame.m_abRegValue[2] = 0x42;
  frame.SetAddress(192, 168, 10, 5);
  EXPECT_STREQ(frame.m_szAddress, "192.168.10.5");
  ExpectBytes(&frame.m_inAddr, {192, 168, 10, 5});
  ExpectBytes(frame.m_abRegValue, {0, 0, 0x42, 0});
  // All zeros is an address like the others and gets its text, unlike the empty text of a fresh
  // frame.
  frame.SetAddress(0, 0, 0, 0);
  EXPECT_STREQ(frame.m_szAddress, "0.0.0.0");
  // The longest text there is: 15 characters, 16 with the terminator, which m_szAddress has to
  // hold.
  frame.SetAddress(255, 255, 255, 255);
  EXPECT_STREQ(frame.m_szAddress, "255.255.255.255");
}

}  // namespace
