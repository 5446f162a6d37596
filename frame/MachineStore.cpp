#include "MachineStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <utility>

#include "AsciiName.h"
#include "Environment.h"
#include "RegularFile.h"
#include "UniqueFd.h"

namespace store {
namespace {

constexpr std::string_view kHeaderV4 = "REGEDIT4";
constexpr std::string_view kHeaderV5 = "Windows Registry Editor Version 5.00";

// What an 8-bit registry function returns for a character outside the code
// page: the default character.
constexpr char kUnmappable = '?';

constexpr std::size_t kChunk = std::size_t{64} * 1024;

using names::SameName;
using names::StartsWithName;

constexpr std::string_view kBlanks = " \t";

bool IsBlank(char c) { return kBlanks.find(c) != std::string_view::npos; }

std::string_view Trim(std::string_view s) { return names::Trim(s, kBlanks); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses 1 to `maxDigits` hex digits filling all of `s`.
std::optional<std::uint32_t> ParseHex(std::string_view s, std::size_t maxDigits) {
  if (s.empty() || s.size() > maxDigits) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    const int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

// Reads a quoted text starting at s[0] == '"'; backslash escapes the next
// character. Returns the text and moves `s` past the closing quote.
std::optional<std::string> TakeQuoted(std::string_view& s) {
  std::string out;
  std::size_t i = 1;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      if (++i == s.size()) return std::nullopt;
      out.push_back(s[i]);
    } else if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;
}

// "aa,bb, cc" to bytes; an empty list is zero bytes.
std::optional<Bytes> ParseHexList(std::string_view s) {
  Bytes out;
  s = Trim(s);
  if (s.empty()) return out;
  while (true) {
    const std::size_t comma = s.find(',');
    const auto byte = ParseHex(Trim(s.substr(0, comma)), 2);
    if (!byte) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(*byte));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

// The value's data after "name"=; nothing when it cannot be parsed.
// `deleted` is set for the "-" form, which removes the value; `type` is
// what the file says the value is, for the operator.
std::optional<Bytes> ParseData(std::string_view data, bool& deleted, std::string& type) {
  deleted = false;
  if (data == "-") {
    deleted = true;
    return std::nullopt;
  }
  if (!data.empty() && data.front() == '"') {
    auto text = TakeQuoted(data);
    if (!text || !Trim(data).empty()) return std::nullopt;
    Bytes out(text->begin(), text->end());
    out.push_back(0);  // the 8-bit read includes the terminator
    type = "a string, its terminator included";
    return out;
  }
  if (StartsWithName(data, "dword:")) {
    const auto v = ParseHex(Trim(data.substr(6)), 8);
    if (!v) return std::nullopt;
    type = "a dword";
    return Bytes{static_cast<std::uint8_t>(*v), static_cast<std::uint8_t>(*v >> 8),
                 static_cast<std::uint8_t>(*v >> 16), static_cast<std::uint8_t>(*v >> 24)};
  }
  if (StartsWithName(data, "hex:")) {
    type = "binary (hex:)";
    return ParseHexList(data.substr(4));
  }
  if (StartsWithName(data, "hex(")) {
    const std::size_t close = data.find("):");
    if (close == std::string_view::npos || !ParseHex(data.substr(4, close - 4), 8))
      return std::nullopt;
    type = "of type " + std::string(data.substr(0, close + 1));
    return ParseHexList(data.substr(close + 2));
  }
  return std::nullopt;
}

// Where a 64-bit Windows keeps, and regedit exports, the machine's keys of
// a 32-bit program: the same path with WOW6432Node after SOFTWARE.
constexpr std::string_view kSoftware = "HKEY_LOCAL_MACHINE\\SOFTWARE\\";
constexpr std::string_view kThirtyTwoBit = "WOW6432Node\\";

std::string ThirtyTwoBitView(std::string_view keyPath) {
  if (!StartsWithName(keyPath, kSoftware)) return {};
  return std::string(keyPath.substr(0, kSoftware.size())) + std::string(kThirtyTwoBit) +
         std::string(keyPath.substr(kSoftware.size()));
}

// Splits a value line into its name and its data text.
bool SplitValueLine(std::string_view line, std::string& name, std::string_view& data) {
  if (line.front() == '@') {
    name.clear();
    line.remove_prefix(1);
  } else {
    auto quoted = TakeQuoted(line);
    if (!quoted) return false;
    name = std::move(*quoted);
  }
  line = Trim(line);
  if (line.empty() || line.front() != '=') return false;
  data = Trim(line.substr(1));
  return true;
}

bool IsHexValueLine(std::string_view line) {
  line = Trim(line);
  if (line.empty() || (line.front() != '"' && line.front() != '@')) return false;
  std::string name;
  std::string_view data;
  return SplitValueLine(line, name, data) && StartsWithName(data, "hex");
}

// Walks the logical lines of an export and keeps the last definition of the
// one value asked for, under the key and under its 32-bit view. The key
// itself, when the file has it, wins over its view.
class CValueFinder {
 public:
  CValueFinder(std::string_view keyPath, std::string_view valueName)
      : m_keys{CKey{std::string(keyPath), false, {}}, CKey{ThirtyTwoBitView(keyPath), false, {}}},
        m_name(valueName) {}

  // Takes one physical line; false ends the reading (the file is no export).
  bool Line(std::string_view physical) {
    if (!m_headerSeen) {
      const auto header = Trim(physical);
      m_headerSeen = true;
      return header == kHeaderV4 || header == kHeaderV5;
    }
    if (m_continuing) {
      Continue(Trim(physical));
      return true;
    }
    m_logical.clear();
    m_overlong = false;
    m_segments.clear();
    AppendBounded(physical);
    const auto right = Trim(m_logical);
    if (!m_overlong && !right.empty() && right.back() == '\\' && IsHexValueLine(right)) {
      m_start = static_cast<std::size_t>(right.data() - m_logical.data());
      m_solidEnd = m_start + right.size();
      CutBackslash();
      m_continuing = true;
      return true;
    }
    Logical();
    return true;
  }

  void End() {
    if (m_continuing) Logical();
    m_continuing = false;
  }

  bool HeaderSeen() const { return m_headerSeen; }
  std::optional<Value> Result() && {
    CKey& key = m_keys[0].present ? m_keys[0] : m_keys[1];
    return std::move(key.value);
  }

 private:
  void AppendBounded(std::string_view s) {
    if (m_logical.size() + s.size() > kMaxLogicalLine) {
      m_overlong = true;
      return;
    }
    m_logical.append(s);
  }

  // A line after a backslash, trimmed. The logical line so far is a hex
  // value whose name and type no later text changes, so only its last
  // character decides whether it goes on: nothing before it is read again,
  // which keeps a long line of many short continuations linear.
  void Continue(std::string_view piece) {
    const std::size_t base = m_logical.size();
    AppendBounded(piece);
    if (m_overlong) {
      m_continuing = false;
      Logical();
      return;
    }
    if (!piece.empty()) {
      if (m_solidEnd < base) m_segments.push_back({base, m_solidEnd});
      m_solidEnd = m_logical.size();
    }
    if (m_logical[m_solidEnd - 1] == '\\') {
      CutBackslash();
      return;
    }
    m_continuing = false;
    Logical();
  }

  // Drops the backslash that ends the line's text, with the blanks after
  // it, and finds the new end of the text. A piece that came after blanks
  // and is now gone gives back the end it found; otherwise the search runs
  // back over blanks only within the last piece, whose first character is
  // no blank, and never over what an earlier search passed.
  void CutBackslash() {
    const std::size_t cut = m_solidEnd - 1;
    m_logical.resize(cut);
    if (!m_segments.empty() && m_segments.back().base == cut) {
      m_solidEnd = m_segments.back().solidEndBefore;
      m_segments.pop_back();
      return;
    }
    std::size_t end = cut;
    while (end > m_start && IsBlank(m_logical[end - 1])) --end;
    m_solidEnd = end;
  }

  void Logical() {
    if (m_overlong) return;
    const auto line = Trim(m_logical);
    if (line.empty() || line.front() == ';') return;
    if (line.find('\0') != std::string_view::npos) return;
    if (line.front() == '[') {
      Section(line);
      return;
    }
    if (m_inKey == nullptr || (line.front() != '"' && line.front() != '@')) return;
    std::string name;
    std::string_view data;
    if (!SplitValueLine(line, name, data) || !SameName(name, m_name)) return;
    bool deleted = false;
    std::string type;
    auto bytes = ParseData(data, deleted, type);
    if (deleted) m_inKey->value.reset();
    if (bytes) m_inKey->value = Value{std::move(*bytes), std::move(type), m_inKey->path};
  }

  void Section(std::string_view line) {
    m_inKey = nullptr;
    if (line.size() < 2 || line.back() != ']') return;
    auto name = line.substr(1, line.size() - 2);
    if (!name.empty() && name.front() == '-') {
      // A deleted key takes its values and those of every key below it.
      name.remove_prefix(1);
      for (CKey& key : m_keys) {
        const std::string_view path = key.path;
        if (SameName(name, path) ||
            (StartsWithName(path, name) && path.size() > name.size() && path[name.size()] == '\\')) {
          key.value.reset();
          key.present = false;
        }
      }
      return;
    }
    for (CKey& key : m_keys) {
      if (!key.path.empty() && SameName(name, key.path)) {
        key.present = true;
        m_inKey = &key;
      }
    }
  }

  struct CKey {
    std::string path;  // empty: a key that has no 32-bit view
    bool present;      // its section came, and no later one deleted it
    std::optional<Value> value;
  };
  CKey m_keys[2];
  std::string_view m_name;
  bool m_headerSeen = false;
  CKey* m_inKey = nullptr;
  bool m_continuing = false;
  bool m_overlong = false;
  std::string m_logical;
  // While a logical line goes on: where its text begins and ends, blanks
  // at either end left out.
  std::size_t m_start = 0;
  std::size_t m_solidEnd = 0;
  // A piece appended after blanks: where it begins, and where the text
  // ended before it.
  struct CSegment {
    std::size_t base;
    std::size_t solidEndBefore;
  };
  std::vector<CSegment> m_segments;
};

// Turns the file's bytes into 8-bit physical lines: UTF-16LE after its
// byte-order mark, otherwise the bytes as they are.
class CLineDecoder {
 public:
  explicit CLineDecoder(CValueFinder& finder) : m_finder(finder) {}

  bool Feed(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    if (!m_started) {
      while (i < n && m_lead.size() < 3) m_lead.push_back(p[i++]);
      if (m_lead.size() < 3 && i == n) return true;  // wait for more bytes
      if (!Begin()) return false;
    }
    for (; i < n; ++i) {
      if (!m_utf16) {
        if (!Char(static_cast<char>(p[i]))) return false;
      } else if (!m_haveLow) {
        m_low = p[i];
        m_haveLow = true;
      } else {
        m_haveLow = false;
        const unsigned unit = m_low | (static_cast<unsigned>(p[i]) << 8);
        if (!Char(unit <= 0xFF ? static_cast<char>(unit) : kUnmappable)) return false;
      }
    }
    return true;
  }

  bool Finish() {
    if (!m_started && !Begin()) return false;
    if (!m_physical.empty() || m_pending) {
      if (!m_finder.Line(m_physical)) return false;
    }
    m_finder.End();
    return true;
  }

 private:
  bool Begin() {
    m_started = true;
    std::size_t skip = 0;
    if (m_lead.size() >= 2 && m_lead[0] == 0xFF && m_lead[1] == 0xFE) {
      m_utf16 = true;
      skip = 2;
    } else if (m_lead.size() >= 3 && m_lead[0] == 0xEF && m_lead[1] == 0xBB && m_lead[2] == 0xBF) {
      skip = 3;
    }
    std::vector<unsigned char> rest(m_lead.begin() + static_cast<std::ptrdiff_t>(skip), m_lead.end());
    m_lead.clear();
    return Feed(rest.data(), rest.size());
  }

  bool Char(char c) {
    if (!m_finder.HeaderSeen() && m_physical.size() > kMaxHeaderLine) return false;
    if (m_afterCR) {
      m_afterCR = false;
      if (c == '\n') return true;
    }
    if (c == '\r' || c == '\n') {
      m_afterCR = (c == '\r');
      const bool ok = m_finder.Line(m_physical);
      m_physical.clear();
      m_pending = false;
      return ok;
    }
    m_pending = true;
    // A physical line past the bound is cut; the finder counts it overlong.
    if (m_physical.size() <= kMaxLogicalLine) m_physical.push_back(c);
    return true;
  }

  CValueFinder& m_finder;
  bool m_started = false;
  bool m_utf16 = false;
  bool m_haveLow = false;
  bool m_afterCR = false;
  bool m_pending = false;
  unsigned m_low = 0;
  std::vector<unsigned char> m_lead;
  std::string m_physical;
};

// Anyone else who may change the file, or a folder on its way, may change
// the frame the kernel goes to. The rule is the one ssh's StrictModes
// applies to every folder up to the root: owned by root or by this user,
// and no write bit for the group or for others. An access control list
// that lets another user write shows in the group bits. A sticky folder
// (`sticky` true) may be writable by others: it keeps them from removing
// or renaming an entry that is not theirs, so it is judged by its entry
// below (StickyEntryUntrusted).
bool OwnedByUs(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::string Untrusted(const struct stat& st, bool folder) {
  const uid_t me = ::geteuid();
  char why[160];
  if (!OwnedByUs(st.st_uid)) {
    std::snprintf(why, sizeof why, "is owned by uid %u, neither root nor the user running this program (uid %u)",
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(me));
    return why;
  }
  const bool sticky = folder && (st.st_mode & S_ISVTX) != 0;
  if (!sticky && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    std::snprintf(why, sizeof why, "is writable by %s (mode %04o)",
                  (st.st_mode & S_IWOTH) != 0 ? "others" : "its group",
                  static_cast<unsigned>(st.st_mode & 07777));
    return why;
  }
  return {};
}

// In a sticky folder that others may write, the entry on the way must be
// root's or this user's: its owner may remove it and lay another in its
// place, a symbolic link to anywhere included.
std::string StickyEntryUntrusted(const struct stat& folder, const std::string& name,
                                 const struct stat& entry) {
  if ((folder.st_mode & S_ISVTX) == 0 || (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0 ||
      OwnedByUs(entry.st_uid))
    return {};
  char why[200];
  std::snprintf(why, sizeof why,
                "is writable by %s (mode %04o), and its entry %s belongs to uid %u, neither root nor the user "
                "running this program (uid %u)",
                (folder.st_mode & S_IWOTH) != 0 ? "others" : "its group",
                static_cast<unsigned>(folder.st_mode & 07777), name.c_str(),
                static_cast<unsigned>(entry.st_uid), static_cast<unsigned>(::geteuid()));
  return why;
}

// The names of a path, "." and empty ones left out.
void PushNames(std::string_view path, std::deque<std::string>& names) {
  std::vector<std::string> found;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (!name.empty() && name != ".") found.emplace_back(name);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  names.insert(names.begin(), found.begin(), found.end());
}

// Symbolic links an admin may lay to the store; more are a loop.
constexpr int kMaxLinks = 40;

// A folder on the way, open, with its path as it was reached (links
// resolved) and its status.
struct CFolder {
  CFd fd;
  std::string path;
  struct stat st;
};

std::string Below(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Opens the store file for reading when no one but root and this user can
// change it or what its name leads to: every folder from the root down,
// the folder of each symbolic link on the way and the file itself. The
// path is resolved one name at a time, each looked up in the folder opened
// before and checked on the descriptor that is then used, so nothing
// checked can be swapped before it is used. ".." goes back to the folder
// it came from, already checked. A store that fails the check, or that
// this user may not reach or read, is told on `log` in one line; a missing
// one, or anything but a regular file, silently. Returns -1 when the file
// is not to be read.
constexpr const char* kNotSearchable = "may not be searched by this user";
constexpr const char* kNotReadable = "may not be read by this user";

int OpenTrusted(const std::string& storePath, std::ostream& log) {
  const auto refuse = [&](const std::string& what, const std::string& why) {
    log << "machine store " << storePath << " ignored: " << what << " " << why << "\n";
    return -1;
  };
  if (storePath.empty()) return -1;
  std::deque<std::string> names;
  PushNames(storePath, names);
  if (storePath.front() != '/') {
    // The folders above the working folder are on the way too.
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return -1;
    PushNames(cwd, names);
  }
  std::vector<CFolder> way;
  way.push_back({CFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "/", {}});
  if (way.back().fd.Get() < 0 || ::fstat(way.back().fd.Get(), &way.back().st) != 0) return -1;
  if (auto why = Untrusted(way.back().st, true); !why.empty()) return refuse("the folder /", why);
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name == "..") {
      if (way.size() > 1) way.pop_back();
      continue;
    }
    const CFolder& folder = way.back();
    const std::string path = Below(folder.path, name);
    // O_PATH opens no device and follows no link: it only names the entry.
    CFd entry(::openat(folder.fd.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.Get() < 0 && errno == EACCES) return refuse("the folder " + folder.path, kNotSearchable);
    struct stat st{};
    if (entry.Get() < 0 || ::fstat(entry.Get(), &st) != 0) return -1;
    if (auto why = StickyEntryUntrusted(folder.st, name, st); !why.empty())
      return refuse("the folder " + folder.path, why);
    if (S_ISLNK(st.st_mode)) {
      // What a link names is looked up from its own folder, or from the
      // root.
      if (++links > kMaxLinks) return -1;
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(entry.Get(), "", target, sizeof target);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return -1;
      const std::string_view to(target, static_cast<std::size_t>(n));
      if (to.front() == '/') way.erase(way.begin() + 1, way.end());
      PushNames(to, names);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (names.empty()) return -1;
      if (auto why = Untrusted(st, true); !why.empty()) return refuse("the folder " + path, why);
      way.push_back({std::move(entry), path, st});
      continue;
    }
    if (!names.empty() || !S_ISREG(st.st_mode)) return -1;
    // A pipe or a link put at the name since is not opened.
    struct stat opened{};
    CFd file(regularfile::OpenRegular(folder.fd.Get(), name.c_str(), O_NOFOLLOW, opened));
    if (file.Get() < 0 && errno == EACCES) return refuse("the file " + path, kNotReadable);
    if (file.Get() < 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) return -1;
    if (auto why = Untrusted(opened, false); !why.empty()) return refuse("the file " + path, why);
    return file.Release();
  }
  return -1;
}

// The store file as a stream, read through its descriptor. A read that
// fails is no end of the file: what the rest held is unknown.
class CFdStream : public std::istream {
 public:
  explicit CFdStream(int fd) : std::istream(&m_buffer), m_buffer(fd) {}
  bool ReadFailed() const { return m_buffer.failed; }

 private:
  class CBuffer : public std::streambuf {
   public:
    explicit CBuffer(int fd) : m_fd(fd) {}
    ~CBuffer() override { ::close(m_fd); }
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;
    bool failed = false;

   protected:
    int_type underflow() override {
      ssize_t n;
      do n = ::read(m_fd, m_data.data(), m_data.size());
      while (n < 0 && errno == EINTR);
      failed = n < 0;
      if (n <= 0) return traits_type::eof();
      setg(m_data.data(), m_data.data(), m_data.data() + n);
      return traits_type::to_int_type(m_data[0]);
    }

   private:
    int m_fd;
    std::array<char, kChunk> m_data{};
  };
  CBuffer m_buffer;
};

}  // namespace

std::string StorePath() { return environment::ValueOr(kStorePathVariable, kDefaultStorePath); }

std::optional<Value> FindTypedValue(std::istream& in, std::string_view keyPath,
                                    std::string_view valueName) {
  CValueFinder finder(keyPath, valueName);
  CLineDecoder decoder(finder);
  std::array<char, kChunk> chunk{};
  while (in) {
    in.read(chunk.data(), chunk.size());
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    if (!decoder.Feed(reinterpret_cast<const unsigned char*>(chunk.data()), got))
      return std::nullopt;
  }
  if (in.bad() || !decoder.Finish()) return std::nullopt;
  return std::move(finder).Result();
}

std::optional<Bytes> FindValue(std::istream& in, std::string_view keyPath,
                               std::string_view valueName) {
  auto value = FindTypedValue(in, keyPath, valueName);
  if (!value) return std::nullopt;
  return std::move(value->bytes);
}

std::optional<Value> FindTypedValueInFile(const std::string& path, std::string_view keyPath,
                                          std::string_view valueName, std::ostream& log) {
  const int fd = OpenTrusted(path, log);
  if (fd < 0) return std::nullopt;
  CFdStream in(fd);
  auto value = FindTypedValue(in, keyPath, valueName);
  if (in.ReadFailed()) return std::nullopt;
  return value;
}

std::optional<Bytes> FindValueInFile(const std::string& path, std::string_view keyPath,
                                     std::string_view valueName, std::ostream& log) {
  auto value = FindTypedValueInFile(path, keyPath, valueName, log);
  if (!value) return std::nullopt;
  return std::move(value->bytes);
}

std::optional<Bytes> FindSizedValueInFile(const std::string& path, std::string_view keyPath,
                                          std::string_view valueName, std::size_t size,
                                          std::ostream& log) {
  auto value = FindTypedValueInFile(path, keyPath, valueName, log);
  if (!value) return std::nullopt;
  if (value->bytes.size() != size) {
    log << "machine store " << path << " ignored: the value \"" << valueName << "\" of [" << value->key
        << "] is " << value->type << ", of " << value->bytes.size() << (value->bytes.size() == 1 ? " byte" : " bytes")
        << "; it must be of " << size << " bytes (a dword, or binary of " << size << " bytes)\n";
    return std::nullopt;
  }
  return std::move(value->bytes);
}

}  // namespace store
