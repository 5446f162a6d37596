// Shared pieces of the tests: temporary folders, environment settings, the
// frame simulator on a loopback address of the test's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "FrameTarget.h"
#include "FtpSession.h"

namespace testsupport {

// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// Sets (or, with nullptr, removes) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  bool m_had;
  std::string m_old;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
std::string SourceDir();

// A loopback address no other test process uses: each test binary runs as
// its own process, and each call gives another address.
std::string UniqueLoopbackAddress();

// The frame simulator (tools/frame_sim.py) on port 21 of its own address.
class FrameSimulator {
 public:
  explicit FrameSimulator(const std::string& state, std::vector<std::string> extra = {});
  ~FrameSimulator();
  FrameSimulator(const FrameSimulator&) = delete;
  FrameSimulator& operator=(const FrameSimulator&) = delete;

  const std::string& Address() const { return m_address; }
  const std::string& Disk() const { return m_disk; }
  // What the frame received: CONNECT for each connection, then each command.
  std::vector<std::string> Log() const;
  int Count(const std::string& prefix) const;

 private:
  TempDir m_dir;
  std::string m_address;
  std::string m_disk;
  std::string m_log;
  pid_t m_pid = -1;
};

// A medium with a bad sector (tests/bad_medium.py, a FUSE file system):
// zarnovek.bin of `size` bytes, whose reads past `badOffset` fail with EIO,
// read at `bytesPerSecond` (0: at once). Mounting needs /dev/fuse and the
// right to mount: Mounted() says whether it is there.
class BadMedium {
 public:
  BadMedium(std::size_t size, std::size_t badOffset, std::size_t bytesPerSecond = 0);
  ~BadMedium();
  BadMedium(const BadMedium&) = delete;
  BadMedium& operator=(const BadMedium&) = delete;
  bool Mounted() const { return m_pid >= 0; }
  const std::string& Path() const { return m_dir.Path(); }

 private:
  TempDir m_dir;
  pid_t m_pid = -1;
};

// Four address octets as the frame target takes them.
struct Octets {
  std::uint8_t b[4];
};
Octets ParseAddress(const std::string& dotted);

// The shipped waits, for a test that sits them out on a clock sped up from
// outside (libfaketime's FAKETIME="+0 xN"). The network is not sped up
// with it: the connect deadline, which bounds a real handshake, stays as
// long as it is on the real clock (and longer under valgrind, whose
// program takes longer to look).
ftp::Limits ShippedLimits();

// A zero-filled frame target whose address is `dotted`, whose sessions
// wait as `limits` say.
CFrameTarget FrameAt(const std::string& dotted, const ftp::Limits& limits = ShippedLimits());

// Waits short enough that a test of anything but the waits themselves
// sits out none of the shipped ones. Each differs from the others, so that
// a row that sits out one of them tells which one was applied.
ftp::Limits ShortLimits();


// How many of `lines` begin with `prefix`.
int CountPrefix(const std::vector<std::string>& lines, const std::string& prefix);

}  // namespace testsupport
