#include "FtpReply.h"

namespace ftp {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The code a line opens with, 0 when it opens with none: three digits, the
// first 1 to 5, then a blank, a hyphen or the line's end.
int CodeOf(std::string_view line, char* after) {
  if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2])) return 0;
  if (line[0] < '1' || line[0] > '5') return 0;
  *after = line.size() > 3 ? line[3] : ' ';
  if (*after != ' ' && *after != '-') return 0;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

}  // namespace

void CReplyParser::Feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (m_broken) return;
    if (c == '\n') {
      std::string_view line(m_line);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      TakeLine(line);
      m_line.clear();
      continue;
    }
    m_line.push_back(c);
    if (m_line.size() >= kMaxReplyLine) m_broken = true;
  }
}

void CReplyParser::TakeLine(std::string_view line) {
  char after = 0;
  const int code = CodeOf(line, &after);
  if (m_openCode == 0) {
    // A reply begins with its code; anything else is no FTP.
    if (code == 0) {
      m_broken = true;
      return;
    }
    if (after == '-') {
      m_openCode = code;
      m_text.assign(line).push_back('\n');
      return;
    }
    Reply r;
    r.code = code;
    r.text.assign(line).push_back('\n');
    Queue(std::move(r));
    return;
  }
  // Inside a reply of several lines, any text may stand on a line; the
  // reply ends with its own code followed by a blank.
  m_text.append(line).push_back('\n');
  if (m_text.size() > kMaxReply) {
    m_broken = true;
    return;
  }
  if (code == m_openCode && after == ' ') {
    Reply r;
    r.code = code;
    r.text = std::move(m_text);
    m_text.clear();
    m_openCode = 0;
    Queue(std::move(r));
  }
}

void CReplyParser::Queue(Reply reply) {
  if (m_ready.size() >= kMaxQueuedReplies) {
    m_broken = true;
    return;
  }
  m_ready.push_back(std::move(reply));
}

std::optional<Reply> CReplyParser::Next() {
  if (m_ready.empty()) return std::nullopt;
  Reply r = std::move(m_ready.front());
  m_ready.pop_front();
  return r;
}

}  // namespace ftp
