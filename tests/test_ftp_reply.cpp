// The frame's replies as they come off the control connection: whole, in
// pieces split anywhere, on several lines, or broken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FtpReply.h"

namespace {

struct ReplyCase {
  const char* what;
  std::string bytes;
  std::vector<int> codes;  // the replies, in order
  bool broken = false;
  std::string lastText = "";  // the last reply's text, where it matters
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.what; }

class Replies : public ::testing::TestWithParam<ReplyCase> {};

std::vector<ftp::Reply> Drain(ftp::CReplyParser& p) {
  std::vector<ftp::Reply> out;
  while (auto r = p.Next()) out.push_back(*r);
  return out;
}

void Expect(const ReplyCase& c, ftp::CReplyParser& p) {
  const auto replies = Drain(p);
  std::vector<int> codes;
  for (const auto& r : replies) codes.push_back(r.code);
  EXPECT_EQ(codes, c.codes);
  EXPECT_EQ(p.Broken(), c.broken);
  if (!c.lastText.empty() && !replies.empty()) {
    EXPECT_EQ(replies.back().text, c.lastText);
  }
}

TEST_P(Replies, WholeAndByteByByteAlike) {
  const auto& c = GetParam();
  ftp::CReplyParser whole;
  whole.Feed(c.bytes);
  Expect(c, whole);
  ftp::CReplyParser bytewise;
  for (const char b : c.bytes) bytewise.Feed(std::string_view(&b, 1));
  Expect(c, bytewise);
}

// `n` marks in a row.
std::string Marks(std::size_t n) {
  std::string s;
  while (n-- > 0) s += "150 mark\r\n";
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, Replies,
    ::testing::Values(
        ReplyCase{"one line", "220 ready\r\n", {220}},
        ReplyCase{"a bare line feed", "230 in\n", {230}},
        ReplyCase{"a code alone", "200\r\n", {200}},
        ReplyCase{"no line end yet", "220 ready", {}},
        ReplyCase{"two replies in one piece", "150 here it comes\r\n226 done\r\n", {150, 226}},
        ReplyCase{"several lines", "220-welcome\r\n220-to the frame\r\n220 ready\r\n", {220}, false,
                  "220-welcome\n220-to the frame\n220 ready\n"},
        // Inside a reply of several lines, lines that look like replies of
        // their own, or like its own code without the blank, do not end it.
        ReplyCase{"lines that look like other replies", "211-status\r\n226 not the end\r\n211-still\r\n"
                  "  indented\r\n211 end\r\n",
                  {211}},
        ReplyCase{"an empty line inside", "230-\r\n\r\n230 in\r\n", {230}},
        ReplyCase{"a mark, then the reply", "120 in a minute\r\n220 ready\r\n", {120, 220}},
        ReplyCase{"no code", "hello, this is no FTP reply\r\n", {}, true},
        ReplyCase{"a code out of range", "620 what\r\n", {}, true},
        ReplyCase{"two digits", "22 ready\r\n", {}, true},
        ReplyCase{"a letter after the code", "220x ready\r\n", {}, true},
        ReplyCase{"a line without end", std::string(2 * ftp::kMaxReplyLine, 'x'), {}, true},
        ReplyCase{"a reply too long",
                  [] {
                    std::string s = "211-start\r\n";
                    while (s.size() <= ftp::kMaxReply + 200) s += "211-" + std::string(100, 'y') + "\r\n";
                    return s + "211 end\r\n";
                  }(),
                  {}, true},
        ReplyCase{"the longest line that fits", "200 " + std::string(ftp::kMaxReplyLine - 6, 'z') + "\r\n",
                  {200}},
        // Replies nobody takes: as many as may wait, and one more.
        ReplyCase{"the most replies that may wait", Marks(ftp::kMaxQueuedReplies),
                  std::vector<int>(ftp::kMaxQueuedReplies, 150)},
        ReplyCase{"one reply more than may wait", Marks(ftp::kMaxQueuedReplies + 1),
                  std::vector<int>(ftp::kMaxQueuedReplies, 150), true}));

// Nothing after a broken reply is taken for one.
TEST(Replies, NothingCountsAfterABrokenLine) {
  ftp::CReplyParser p;
  p.Feed("garbage\r\n226 done\r\n");
  EXPECT_TRUE(p.Broken());
  EXPECT_FALSE(p.Next());
}

}  // namespace
