// One install per frame on this PC, whoever runs it: a socket bound under
// a name made from the frame's address in the abstract namespace, which
// every user's copy of the program shares. The kernel drops the name with
// the last descriptor of its holder, however that process ends, so no lock
// is ever left behind; and no other process can unbind it.
#pragma once

#include <string>
#include <utility>

#include "UniqueFd.h"

namespace framelock {

inline constexpr char kNamePrefix[] = "quorvane-frame-";

// The name under which the lock for `address` (dotted text) is bound,
// without the leading NUL byte of the abstract namespace.
std::string LockName(const char* address);

// Results of Take; a descriptor of the lock is never negative.
inline constexpr int kBusy = -1;    // another holder, in this process or any other
inline constexpr int kFailed = -2;  // no socket could be had (errno says why)

// Takes the lock for `address`: the descriptor that holds it (close it to
// let go), kBusy or kFailed. Children that the holder execs do not inherit it.
int Take(const char* address);

// A lock that is held, and the address it was taken for.
struct CHeld {
  CHeld(int fd, std::string addressText) : lock(fd), address(std::move(addressText)) {}
  CFd lock;
  std::string address;
};

}  // namespace framelock
