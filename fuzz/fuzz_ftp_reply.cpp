// Any bytes from the frame's control connection, split anywhere: the reply
// parser neither crashes nor grows without bound, and yields the same
// replies however the bytes arrive.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "FtpReply.h"

namespace {

struct Seen {
  std::vector<ftp::Reply> replies;
  bool broken = false;
};

template <typename Feed>
Seen Parse(Feed feed) {
  ftp::CReplyParser parser;
  Seen seen;
  feed(parser, seen);
  while (auto r = parser.Next()) seen.replies.push_back(*r);
  seen.broken = parser.Broken();
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the size of the pieces the rest arrives in.
  const std::size_t piece = 1 + data[0] % 17;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const Seen whole = Parse([&](ftp::CReplyParser& p, Seen&) { p.Feed(bytes); });
  const Seen pieces = Parse([&](ftp::CReplyParser& p, Seen& seen) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      p.Feed(bytes.substr(at, piece));
      // Taken as they come, as the session takes them.
      while (auto r = p.Next()) seen.replies.push_back(*r);
    }
  });
  if (whole.broken != pieces.broken || whole.replies.size() != pieces.replies.size()) std::abort();
  for (std::size_t i = 0; i < whole.replies.size(); ++i) {
    const auto& a = whole.replies[i];
    if (a.code != pieces.replies[i].code || a.text != pieces.replies[i].text) std::abort();
    if (a.code < 100 || a.code > 599 || a.text.size() > ftp::kMaxReply + ftp::kMaxReplyLine) std::abort();
  }
  return 0;
}
