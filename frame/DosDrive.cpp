#include "DosDrive.h"

#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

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

// What the candidates for drive A: answered. The caller and every probe
// share it, so a probe that answers after the caller has given up on it
// writes into memory that is still there.
struct CAnswers {
  explicit CAnswers(std::size_t n) : paths(n), answered(n, false) {}
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> paths;  // a regular file at the path, or empty
  std::vector<bool> answered;
  std::size_t pending = 0;
};

// Asks every candidate at once, each on a thread of its own that nothing
// waits to end: a look-up on a medium that does not answer (a hung FUSE or
// network file system) can block where no signal ends it. The probes take
// copies of what they read. Those that have not answered by `bound` count
// as holding nothing.
std::vector<std::string> Probe(const std::vector<std::string>& drives, const std::string& dosPath,
                               std::chrono::milliseconds bound) {
  const auto answers = std::make_shared<CAnswers>(drives.size());
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (std::size_t i = 0; i < drives.size(); ++i) {
    const std::lock_guard<std::mutex> hold(answers->lock);
    try {
      std::thread([answers, i, drive = drives[i], dosPath] {
        std::string path = OnDrive(drive, dosPath);
        if (!path.empty() && !IsRegularFile(path)) path.clear();
        const std::lock_guard<std::mutex> done(answers->lock);
        answers->paths[i] = std::move(path);
        answers->answered[i] = true;
        --answers->pending;
        answers->changed.notify_all();
      }).detach();
      ++answers->pending;
    } catch (const std::system_error&) {
      // No thread to ask this candidate on: it holds nothing.
      answers->paths[i].clear();
    }
  }
  std::unique_lock<std::mutex> hold(answers->lock);
  answers->changed.wait_until(hold, deadline, [&] { return answers->pending == 0; });
  std::vector<std::string> found;
  found.reserve(drives.size());
  for (std::size_t i = 0; i < drives.size(); ++i)
    found.push_back(answers->answered[i] ? answers->paths[i] : std::string());
  return found;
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

std::string LocalPath(const std::string& dosPath, std::chrono::milliseconds bound) {
  const char* dir = std::getenv(kDriveAVariable);
  if (dir != nullptr && *dir != '\0') return OnDrive(dir, dosPath);
  std::string found;
  for (auto& path : Probe(DriveACandidates(), dosPath, bound)) {
    if (path.empty()) continue;
    // Two media holding the kernel: which one the operator meant is unknown.
    if (!found.empty()) return {};
    found = std::move(path);
  }
  return found;
}

int OpenForReading(const std::string& dosPath, std::chrono::milliseconds bound) {
  const std::string path = LocalPath(dosPath, bound);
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
