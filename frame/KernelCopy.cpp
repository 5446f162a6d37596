#include "KernelCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Environment.h"
#include "MediumChild.h"
#include "RegularFile.h"
#include "UniqueFd.h"

namespace kernelcopy {
namespace {

// An unnamed file; where the file system cannot make one, a named one that
// is unlinked at once.
int OpenUnnamed(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
  std::string pattern = dir + "/quorvane-kernel-XXXXXX";
  const int named = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(pattern.c_str());
  return named;
}

// What the child reports once it has read the file to its end: this tag,
// then how many bytes it wrote into the copy.
constexpr char kReadThrough = 'K';
constexpr std::size_t kReportSize = 1 + sizeof(std::uint64_t);
// Copied in the kernel this much at a time.
constexpr std::size_t kRangeSize = std::size_t{1} << 20;

// In the child: reads the regular file at `path` to its end into `copy`,
// in the kernel or a block at a time through `block`, and reports. Reports nothing when it
// cannot.
void ReadThrough(const char* path, int copy, char* block, int report) {
  struct stat st{};
  const int source = regularfile::OpenRegular(AT_FDCWD, path, 0, st);
  if (source < 0) return;
  std::uint64_t total = 0;
  // In the kernel where the file systems allow it: the bytes pass once,
  // with no trip through the block. A medium that cannot be copied so
  // (EXDEV, EINVAL, EOPNOTSUPP or ENOSYS at once), or that gives nothing
  // so, is read through the block instead.
  while (true) {
    const ssize_t n = ::copy_file_range(source, nullptr, copy, nullptr, kRangeSize, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      total += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0 || (total == 0 && (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS)))
      break;
    return;
  }
  const bool throughBlock = total == 0;
  while (throughBlock) {
    const ssize_t n = ::read(source, block, kBlockSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && !mediumchild::WriteAll(copy, block, static_cast<std::size_t>(n)))) return;
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  char answer[kReportSize] = {kReadThrough};
  std::memcpy(answer + 1, &total, sizeof total);
  mediumchild::WriteAll(report, answer, sizeof answer);
}

}  // namespace

std::string TemporaryDirectory() {
  return environment::ValueOr("TMPDIR", "/tmp");
}

CKernelCopy::~CKernelCopy() { Release(); }

void CKernelCopy::Release() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

bool CKernelCopy::Take(const std::string& path, int endFd) {
  Release();
  CFd copy(OpenUnnamed(TemporaryDirectory()));
  if (copy.Get() < 0) return false;
  // The child's block is made here: the child allocates nothing.
  const std::unique_ptr<char[]> block(new char[kBlockSize]);
  std::uint64_t total = 0;
  {
    mediumchild::CMediumChild child(
        [&](int report) { ReadThrough(path.c_str(), copy.Get(), block.get(), report); }, copy.Get());
    if (mediumchild::Await({&child}, std::chrono::steady_clock::time_point::max(), endFd) !=
        mediumchild::Outcome::kAnswered)
      return false;
    const std::string& answer = child.Answer();
    if (answer.size() != kReportSize || answer[0] != kReadThrough) return false;
    std::memcpy(&total, answer.data() + 1, sizeof total);
  }
  // A kernel of no bytes cannot start the frame. The child wrote through a
  // descriptor it shares with this one, and left its offset at the end.
  struct stat st{};
  if (total == 0 || ::fstat(copy.Get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != total ||
      ::lseek(copy.Get(), 0, SEEK_SET) != 0)
    return false;
  m_fd = copy.Release();
  return true;
}

}  // namespace kernelcopy
