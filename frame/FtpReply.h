// The frame's replies on the control connection, as RFC 959 gives them: a
// three-digit code, on one line or on several (the first "ddd-", the last
// "ddd "), arriving split anywhere. Bounded, so that a frame that sends a
// line without end, or a reply without end, is noticed.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace ftp {

// No line of a reply is longer than this, its line end included.
inline constexpr std::size_t kMaxReplyLine = 1024;
// No reply, all its lines together, is longer than this.
inline constexpr std::size_t kMaxReply = std::size_t{16} * 1024;
// Replies not yet taken. A frame answers what it was asked, with a mark or
// two before; one that says this much more than it was asked is broken.
inline constexpr std::size_t kMaxQueuedReplies = 64;

struct Reply {
  int code = 0;      // 100 to 599
  std::string text;  // the lines, as they came, each ended by "\n"

  bool Preliminary() const { return code / 100 == 1; }
  bool Completed() const { return code / 100 == 2; }
  bool Intermediate() const { return code / 100 == 3; }
  bool Refused() const { return code / 100 == 5; }
};

class CReplyParser {
 public:
  // Takes bytes as they came off the control connection.
  void Feed(std::string_view bytes);
  // The oldest complete reply not yet taken.
  std::optional<Reply> Next();
  // The frame sent something that is no reply, or one beyond the bounds:
  // nothing it says after that can be trusted.
  bool Broken() const { return m_broken; }

 private:
  void TakeLine(std::string_view line);
  void Queue(Reply reply);

  std::string m_line;     // the line under way
  std::string m_text;     // the lines so far of a reply of several
  int m_openCode = 0;     // the code of a reply of several under way
  std::deque<Reply> m_ready;
  bool m_broken = false;
};

}  // namespace ftp
