// A private copy of the new kernel on the local disk, read through from
// drive A: before the frame's kernel is deleted. The medium is read once,
// to its end: a bad sector, an empty file or a medium pulled out shows up
// here, while the frame still has its old kernel. The upload then reads the
// copy, which nothing else can change. The copy is an unnamed file that
// goes when it is closed.
#pragma once

#include <cstddef>
#include <string>

namespace kernelcopy {

// Read and written this much at a time: the kernel is never held whole
// in memory.
inline constexpr std::size_t kBlockSize = std::size_t{64} * 1024;

class CKernelCopy {
 public:
  CKernelCopy() = default;
  ~CKernelCopy();
  CKernelCopy(const CKernelCopy&) = delete;
  CKernelCopy& operator=(const CKernelCopy&) = delete;

  // Copies the file at `path` to its end into a new unnamed file in the
  // temporary directory. Only a regular file counts: a directory or a
  // device standing at the name cannot be uploaded, and a pipe is not
  // waited on. The medium is read in a child process (MediumChild.h) that
  // writes into the copy, so that a medium that stops answering holds the
  // child, not the program; there is no bound on a read, which a slow drive
  // takes its time over, but once `endFd` (-1 for none) is readable the
  // call returns at once and the child is abandoned. False, with no copy,
  // then, on a read or write error or for a file of no bytes.
  bool Take(const std::string& path, int endFd = -1);
  // The copy, positioned at its start; -1 when there is none.
  int Fd() const { return m_fd; }

 private:
  void Release();

  int m_fd = -1;
};

// The directory that holds the copy: TMPDIR, or /tmp.
std::string TemporaryDirectory();

}  // namespace kernelcopy
