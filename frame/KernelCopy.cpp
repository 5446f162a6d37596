#include "KernelCopy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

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

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string TemporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return (dir != nullptr && *dir != '\0') ? dir : "/tmp";
}

CKernelCopy::~CKernelCopy() { Release(); }

void CKernelCopy::Release() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

bool CKernelCopy::Take(int source) {
  Release();
  if (source < 0) return false;
  const int copy = OpenUnnamed(TemporaryDirectory());
  if (copy < 0) return false;
  const std::unique_ptr<char[]> block(new char[kBlockSize]);
  std::size_t total = 0;
  while (true) {
    const ssize_t n = ::read(source, block.get(), kBlockSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && !WriteAll(copy, block.get(), static_cast<std::size_t>(n)))) {
      ::close(copy);
      return false;
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  // A kernel of no bytes cannot start the frame.
  if (total == 0 || ::lseek(copy, 0, SEEK_SET) != 0) {
    ::close(copy);
    return false;
  }
  m_fd = copy;
  return true;
}

}  // namespace kernelcopy
