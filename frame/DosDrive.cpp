#include "DosDrive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "AsciiName.h"

namespace dosdrive {
namespace {

// The entry of `dir` whose name equals `part` regardless of case; an exact
// match wins so that two names differing only in case stay reachable.
std::string MatchEntry(const std::string& dir, const std::string& part) {
  struct stat st{};
  if (::stat((dir + "/" + part).c_str(), &st) == 0) return part;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return part;
  std::string best;
  while (const dirent* e = ::readdir(d.get())) {
    if (names::SameName(e->d_name, part) && (best.empty() || best > e->d_name)) best = e->d_name;
  }
  return best.empty() ? part : best;
}

// The path of `dosPath` ("A:\..." ) on the directory `drive`; empty when it
// is not a path on drive A:.
std::string OnDrive(const std::string& drive, const std::string& dosPath) {
  if (dosPath.size() < 3 || (dosPath[0] != 'A' && dosPath[0] != 'a') || dosPath[1] != ':' ||
      dosPath[2] != '\\')
    return {};
  std::string path = drive;
  std::size_t start = 3;
  while (start <= dosPath.size()) {
    std::size_t end = dosPath.find('\\', start);
    if (end == std::string::npos) end = dosPath.size();
    const std::string part = dosPath.substr(start, end - start);
    // "." and ".." would leave the drive; DOS names never need them here.
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos)
      return {};
    const std::string entry = MatchEntry(path, part);
    path.push_back('/');
    path.append(entry);
    start = end + 1;
  }
  return path;
}

bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Under(const std::string& path, const std::string& root) {
  return path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// mountinfo writes a blank, a tab, a line feed and a backslash in a path
// as three octal digits after a backslash.
std::string Unescape(const std::string& field) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> MountPoints(const std::string& mountinfo) {
  std::vector<std::string> points;
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    // mount ID, parent ID, major:minor, root, mount point, ...
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
      if (i == 4) points.push_back(Unescape(field));
    }
  }
  return points;
}

std::vector<std::string> DriveACandidates() {
  std::vector<std::string> candidates = {kDefaultDriveA};
  std::ifstream in(kMountInfo);
  std::ostringstream text;
  text << in.rdbuf();
  for (const auto& point : MountPoints(text.str())) {
    const bool onMedia = std::any_of(std::begin(kMediaRoots), std::end(kMediaRoots),
                                     [&](const char* root) { return Under(point, root); });
    if (onMedia && std::find(candidates.begin(), candidates.end(), point) == candidates.end())
      candidates.push_back(point);
  }
  return candidates;
}

std::string LocalPath(const std::string& dosPath) {
  const char* dir = std::getenv(kDriveAVariable);
  if (dir != nullptr && *dir != '\0') return OnDrive(dir, dosPath);
  std::string found;
  for (const auto& drive : DriveACandidates()) {
    std::string path = OnDrive(drive, dosPath);
    if (path.empty() || !IsRegularFile(path)) continue;
    // Two media holding the kernel: which one the operator meant is unknown.
    if (!found.empty()) return {};
    found = std::move(path);
  }
  return found;
}

int OpenForReading(const std::string& dosPath) {
  const std::string path = LocalPath(dosPath);
  if (path.empty()) return -1;
  // Not blocking: a pipe standing at the name would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace dosdrive
