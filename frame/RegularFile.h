// A file opened for reading only when it is a regular file.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace regularfile {

// Opens `name`, looked up from the folder `dirFd` (or AT_FDCWD), for
// reading, with `flags` beside; its status goes to `st`. -1 when it cannot
// be opened (errno as the open left it: EACCES when this user may not read
// it) or is anything but a regular file. The open does not block: a
// pipe or a device put at the name would wait for a writer or a medium.
// What it returns reads as usual. Allocates nothing, for a forked child.
inline int OpenRegular(int dirFd, const char* name, int flags, struct stat& st) {
  const int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | flags);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    // Whatever close left: a file that was opened was not refused to this
    // user.
    errno = EINVAL;
    return -1;
  }
  return fd;
}

}  // namespace regularfile
