#include "FrameLock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace framelock {

std::string LockName(const char* address) { return std::string(kNamePrefix) + address; }

int Take(const char* address) {
  const std::string name = LockName(address);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path[0] stays NUL: the abstract namespace, where no file is made
  // that another user could remove or that a dead holder could leave.
  if (name.size() + 1 > sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return kFailed;
  }
  std::memcpy(sa.sun_path + 1, name.data(), name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kFailed;
  // Never listened on: nobody can connect to the lock, only find it taken.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), length) == 0) return fd;
  const int error = errno;
  ::close(fd);
  errno = error;
  return error == EADDRINUSE ? kBusy : kFailed;
}

}  // namespace framelock
