#include "DosDrive.h"

#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "AsciiName.h"
#include "Environment.h"
#include "MediumChild.h"

namespace dosdrive {
namespace {

// The parts of `dosPath` ("A:\..."); none when it is not a path on drive A:.
std::optional<std::vector<std::string>> Parts(const std::string& dosPath) {
  if (dosPath.size() < 3 || (dosPath[0] != 'A' && dosPath[0] != 'a') || dosPath[1] != ':' ||
      dosPath[2] != '\\')
    return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 3;
  while (start <= dosPath.size()) {
    std::size_t end = dosPath.find('\\', start);
    if (end == std::string::npos) end = dosPath.size();
    std::string part = dosPath.substr(start, end - start);
    // "." and ".." would leave the drive; DOS names never need them here.
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos ||
        part.size() > NAME_MAX)
      return std::nullopt;
    parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

// A path built in a child, in memory of the child's own stack.
class CPathText {
 public:
  bool Append(std::string_view text) {
    if (text.size() >= sizeof m_text - m_size) return false;
    std::memcpy(m_text + m_size, text.data(), text.size());
    m_size += text.size();
    m_text[m_size] = '\0';
    return true;
  }
  void Cut(std::size_t size) { m_text[m_size = size] = '\0'; }
  std::size_t Size() const { return m_size; }
  const char* Text() const { return m_text; }

 private:
  char m_text[PATH_MAX] = {};
  std::size_t m_size = 0;
};

// The entry of the folder `dir` whose name equals `part` regardless of case,
// into `best`; an exact match wins so that two names differing only in case
// stay reachable. Empty when none does. Reads the folder with getdents64,
// which allocates nothing.
void MatchEntry(CPathText& dir, std::string_view part, char (&best)[NAME_MAX + 1]) {
  best[0] = '\0';
  const std::size_t size = dir.Size();
  struct stat st{};
  if (dir.Append("/") && dir.Append(part) && ::stat(dir.Text(), &st) == 0) {
    std::memcpy(best, part.data(), part.size());
    best[part.size()] = '\0';
    dir.Cut(size);
    return;
  }
  dir.Cut(size);
  const int fd = ::open(dir.Text(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  alignas(dirent64) char entries[8192];
  ssize_t got = 0;
  while ((got = ::getdents64(fd, entries, sizeof entries)) > 0) {
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const dirent64*>(entries + at);
      at += e->d_reclen;
      if (names::SameName(e->d_name, part) && (best[0] == '\0' || std::strcmp(best, e->d_name) > 0))
        std::memcpy(best, e->d_name, part.size() + 1);
    }
  }
  ::close(fd);
}

// What a look-up on one drive reports: whether the path names a regular
// file there, the path, and a last byte that says the answer is whole.
constexpr char kRegularFile = 'R';
constexpr char kOtherFile = 'O';

// In the child: the path of `parts` on `drive`, reported as above.
void LookUp(const std::string& drive, const std::vector<std::string>& parts, int report) {
  CPathText path;
  if (!path.Append(drive)) return;
  for (const auto& part : parts) {
    char entry[NAME_MAX + 1];
    MatchEntry(path, part, entry);
    if (!path.Append("/") || !path.Append(entry[0] != '\0' ? std::string_view(entry) : std::string_view(part)))
      return;
  }
  struct stat st{};
  const char kind = ::stat(path.Text(), &st) == 0 && S_ISREG(st.st_mode) ? kRegularFile : kOtherFile;
  if (mediumchild::WriteAll(report, &kind, 1)) mediumchild::WriteAll(report, path.Text(), path.Size() + 1);
}

// One drive's answer: its path, and whether a regular file stands there.
// A drive that did not answer holds nothing.
struct CAnswer {
  bool regular = false;
  std::string path;
};

CAnswer Understood(const mediumchild::CMediumChild& child) {
  const std::string& text = child.Answer();
  if (!child.Answered() || text.size() < 2 || text.back() != '\0') return {};
  return {text[0] == kRegularFile, text.substr(1, text.size() - 2)};
}

// Asks every drive at once, each in a child of its own: a look-up on a
// medium that does not answer (a hung FUSE or network file system) can
// block where no signal ends it, and holds only its child. Those that have
// not answered by `deadline`, or when `endFd` becomes readable, count as
// holding nothing.
std::vector<CAnswer> Probe(const std::vector<std::string>& drives, const std::vector<std::string>& parts,
                           std::chrono::steady_clock::time_point deadline, int endFd) {
  std::vector<std::unique_ptr<mediumchild::CMediumChild>> children;
  std::vector<mediumchild::CMediumChild*> asked;
  for (const auto& drive : drives) {
    children.push_back(std::make_unique<mediumchild::CMediumChild>(
        [&drive, &parts](int report) { LookUp(drive, parts, report); }));
    asked.push_back(children.back().get());
  }
  const bool ended = mediumchild::Await(asked, deadline, endFd) == mediumchild::Outcome::kEnded;
  std::vector<CAnswer> answers;
  answers.reserve(children.size());
  for (const auto& child : children) answers.push_back(ended ? CAnswer{} : Understood(*child));
  return answers;
}

bool Under(const std::string& path, const std::string& root) {
  return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace

std::vector<std::string> MountPoints(const std::string& table) {
  std::vector<std::string> points;
  const std::unique_ptr<FILE, int (*)(FILE*)> in(::setmntent(table.c_str(), "re"), ::endmntent);
  if (!in) return points;
  mntent entry{};
  char buffer[4 * 4096];
  while (::getmntent_r(in.get(), &entry, buffer, sizeof buffer) != nullptr) {
    if (entry.mnt_dir != nullptr && *entry.mnt_dir != '\0') points.emplace_back(entry.mnt_dir);
  }
  return points;
}

std::vector<std::string> DriveACandidates() {
  std::vector<std::string> candidates = {kDefaultDriveA};
  for (const auto& point : MountPoints()) {
    const bool onMedia = std::any_of(std::begin(kMediaRoots), std::end(kMediaRoots),
                                     [&](const char* root) { return Under(point, root); });
    if (onMedia && std::find(candidates.begin(), candidates.end(), point) == candidates.end())
      candidates.push_back(point);
  }
  return candidates;
}

std::string LocalPath(const std::string& dosPath, std::chrono::milliseconds bound, int endFd) {
  const auto parts = Parts(dosPath);
  if (!parts) return {};
  const char* dir = environment::ValueOr(kDriveAVariable, nullptr);
  if (dir != nullptr)
    return Probe({dir}, *parts, std::chrono::steady_clock::time_point::max(), endFd).front().path;
  std::string found;
  for (auto& answer : Probe(DriveACandidates(), *parts, std::chrono::steady_clock::now() + bound, endFd)) {
    if (!answer.regular) continue;
    // Two media holding the kernel: which one the operator meant is unknown.
    if (!found.empty()) return {};
    found = std::move(answer.path);
  }
  return found;
}

}  // namespace dosdrive
