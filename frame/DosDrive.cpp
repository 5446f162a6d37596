#include "DosDrive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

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
    if (names::SameName(e->d_name, part) && (best.empty() || best > e->d_name))
      best = e->d_name;
  }
  return best.empty() ? part : best;
}

}  // namespace

std::string DriveADirectory() {
  const char* dir = std::getenv(kDriveAVariable);
  return (dir != nullptr && *dir != '\0') ? dir : kDefaultDriveA;
}

std::string LocalPath(const std::string& dosPath) {
  if (dosPath.size() < 3 || (dosPath[0] != 'A' && dosPath[0] != 'a') || dosPath[1] != ':' ||
      dosPath[2] != '\\')
    return {};
  std::string path = DriveADirectory();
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
