// The frame: its address, the names of the kernel files and the operations
// that the install sequence performs on it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>

#include "FrameLock.h"
#include "FrameResults.h"
#include "FtpSession.h"
#include "KernelCopy.h"

// Its operations answer in the senses of CFrameResults, a header of its own
// that the install sequence reads without the socket types of this one.
class CFrameTarget {
 public:
  // Sets no field: the one instance lives in zero-filled static storage,
  // and `CFrameTarget x{}` zero-fills any other.
  // cppcheck-suppress uninitMemberVar
  CFrameTarget() = default;
  virtual ~CFrameTarget() = default;

  void SetAddress(std::uint8_t b1, std::uint8_t b2, std::uint8_t b3, std::uint8_t b4);
  bool LookUpAddress();
  int CheckKernel();
  int DeleteKernel();
  int WriteKernel();
  // True when the new kernel on drive A: has been read through to its end
  // into a private copy, which the next WriteKernel uploads: the frame's
  // kernel is never deleted for an upload that cannot happen, and never
  // replaced by a part of the kernel. An empty file is no kernel. The
  // media are looked at and read in child processes: a medium that never
  // answers holds none of this process's threads, and once `m_ftp.endFd`
  // is readable the call returns false at once.
  bool NewKernelReadable();
  // The frame at m_szAddress for this run alone among the installs on this
  // PC, of every user: taken before the first connection, held until
  // UnlockFrame, the record's end or the process's. A frame that is busy
  // must not be touched at all. Taken again for the same address, the
  // lock is kept; for another one, it moves.
  int LockFrame();
  void UnlockFrame();

  in_addr m_inAddr;
  char m_szAddress[16];
  std::uint8_t m_abRegValue[4];
  char m_szLocalFile[40];
  char m_szRemoteFile[44];

  // The private copy of the new kernel on the local disk, from the check
  // before the delete to the upload; copies of the record share it.
  std::shared_ptr<kernelcopy::CKernelCopy> m_pKernelCopy;
  // The lock on the frame while this record holds it; copies share it.
  std::shared_ptr<framelock::CHeld> m_pFrameLock;

  // What each FTP session to the frame is handed: its waits, and how the
  // program tells it to end. Whoever assembles the program sets them.
  ftp::Settings m_ftp;
};

// Reads the named value of the install key of the machine store into
// `pBuffer`. Returns 1 when the value exists and its data is exactly
// `cbSize` bytes long, 0 otherwise; a value of another length is told on
// stderr in one line, with what the store says it is.
int ReadInstallValue(const char* pszValueName, void* pBuffer, std::uint32_t cbSize);

inline constexpr int kValueRead = 1;
inline constexpr int kValueNotRead = 0;

inline constexpr const char kszZarnovek[] = "zarnovek.bin";
inline constexpr const char kszPlendix[] = "plendix.bin";
inline constexpr const char kszNewKernel[] = "A:\\zarnovek.bin";

extern CFrameTarget theFrame;
