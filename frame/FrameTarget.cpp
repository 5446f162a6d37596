/*
 * Replaces the kernel file on a frame over FTP, using an address held in the record. SetAddress,
 * directly or through LookUpAddress, must run first, because the sessions and the lock name are
 * all built from m_szAddress. Checking, deleting and writing each open a session of their own,
 * which ends when the method returns. NewKernelReadable leaves a private copy in m_pKernelCopy,
 * and WriteKernel uses it up.
 */
#include "FrameTarget.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "DosDrive.h"
#include "FrameLock.h"
#include "FtpSession.h"
#include "MachineStore.h"

namespace {

constexpr const char kszRootKey[] = "HKEY_LOCAL_MACHINE";
constexpr const char kszBasePath[] = "SOFTWARE\\Quenlisdore\\";
constexpr const char kszInstallKey[] = "Install";
constexpr const char kszAddressValue[] = "FrameIPAddr";

// N is deduced from the array, so a longer text is cut to N - 1 characters and still ends in NUL.
template <std::size_t N>
void CopyName(char (&buffer)[N], const char* text) {
  std::snprintf(buffer, N, "%s", text);
}

}  // namespace

// When the value is not read, `pBuffer` is left untouched, so callers must test the result before
// using it.
int ReadInstallValue(const char* pszValueName, void* pBuffer, std::uint32_t cbSize) {
  std::string keyPath = kszBasePath;
  keyPath += kszInstallKey;
  // A value longer than the buffer does not fit; a shorter one is not the
  // value asked for.
  const auto bytes = store::FindSizedValueInFile(store::StorePath(), std::string(kszRootKey) + "\\" + keyPath,
                                                 pszValueName, cbSize);
  if (!bytes) return kValueNotRead;
  std::memcpy(pBuffer, bytes->data(), cbSize);
  return kValueRead;
}

void CFrameTarget::SetAddress(std::uint8_t b1, std::uint8_t b2, std::uint8_t b3, std::uint8_t b4) {
  const std::uint8_t octets[4] = {b1, b2, b3, b4};
  std::memcpy(&m_inAddr, octets, sizeof octets);
  std::snprintf(m_szAddress, sizeof m_szAddress, "%u.%u.%u.%u", b1, b2, b3, b4);
}

// Returns true on failure, in the sense of CFrameResults; the previous address then stays in
// place.
bool CFrameTarget::LookUpAddress() {
  std::uint8_t stored[4];
  if (ReadInstallValue(kszAddressValue, stored, sizeof stored) != kValueRead) return CFrameResults::kLookUpFailed;
  // The store holds the address as a little-endian number, so its last byte is the first octet: 05
  // 01 A8 C0 gives 0xC0A80105, which is 192.168.1.5.
  const std::uint32_t v = static_cast<std::uint32_t>(stored[0]) |
                          static_cast<std::uint32_t>(stored[1]) << 8 |
                          static_cast<std::uint32_t>(stored[2]) << 16 |
                          static_cast<std::uint32_t>(stored[3]) << 24;
  m_abRegValue[0] = static_cast<std::uint8_t>(v >> 24);
  m_abRegValue[1] = static_cast<std::uint8_t>((v >> 16) & 0xFF);
  m_abRegValue[2] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
  m_abRegValue[3] = static_cast<std::uint8_t>(v & 0xFF);
  SetAddress(m_abRegValue[0], m_abRegValue[1], m_abRegValue[2], m_abRegValue[3]);
  return CFrameResults::kLookUpDone;
}

int CFrameTarget::CheckKernel() {
  ftp::CFtpSession session(m_ftp);
  int nResult = CFrameResults::kCheckNoConnection;
  if (!session.Connect(m_szAddress)) return nResult;
  // Asked first, so a frame holding both files counts as upgradable.
  if (session.Lists(kszZarnovek))
    nResult = CFrameResults::kCheckFound;
  else if (session.Lists(kszPlendix))
    nResult = CFrameResults::kCheckNotUpgradable;
  else
    nResult = CFrameResults::kCheckNoKernel;
  return nResult;
}

int CFrameTarget::DeleteKernel() {
  ftp::CFtpSession session(m_ftp);
  if (!session.Connect(m_szAddress)) return CFrameResults::kDeleteFailed;
  CopyName(m_szRemoteFile, kszZarnovek);
  return session.Delete(m_szRemoteFile) ? CFrameResults::kDeleteDone : CFrameResults::kDeleteFailed;
}

int CFrameTarget::WriteKernel() {
  ftp::CFtpSession session(m_ftp);
  if (!session.Connect(m_szAddress)) return CFrameResults::kWriteNoConnection;
  CopyName(m_szLocalFile, kszNewKernel);
  CopyName(m_szRemoteFile, kszZarnovek);
  // Read through before the store command, unless the check before the
  // delete already did, so that a missing or unreadable file never leaves
  // an empty or partial kernel on the frame.
  if (!m_pKernelCopy && !NewKernelReadable()) return CFrameResults::kWriteFailed;
  // Moving empties the member, so one copy serves one upload; a later WriteKernel reads the medium
  // again.
  const auto copy = std::move(m_pKernelCopy);
  // The frame's word that it stored the kernel is read back, in the same
  // login: a disk that kept a damaged or short copy fails the upload.
  const bool stored = session.Store(copy->Fd(), m_szRemoteFile) && session.ReadsBack(copy->Fd(), m_szRemoteFile);
  return stored ? CFrameResults::kWriteDone : CFrameResults::kWriteFailed;
}

bool CFrameTarget::NewKernelReadable() {
  // Dropped first, so that a failed check cannot leave an older copy for WriteKernel to upload.
  m_pKernelCopy.reset();
  const std::string local = dosdrive::LocalPath(kszNewKernel, dosdrive::kMediumAnswerBound, m_ftp.endFd);
  if (local.empty()) return false;
  auto copy = std::make_shared<kernelcopy::CKernelCopy>();
  if (!copy->Take(local, m_ftp.endFd)) return false;
  // Published only after Take succeeded, so a non-null m_pKernelCopy means a complete copy.
  m_pKernelCopy = std::move(copy);
  return true;
}

int CFrameTarget::LockFrame() {
  // Binding the same name again would report this record's own lock as busy.
  if (m_pFrameLock && m_pFrameLock->address == m_szAddress) return CFrameResults::kLockTaken;
  // The old lock goes before the new one is tried, so a busy or failed result leaves this record
  // holding none.
  m_pFrameLock.reset();
  const int fd = framelock::Take(m_szAddress);
  if (fd == framelock::kBusy) return CFrameResults::kLockBusy;
  if (fd == framelock::kFailed) {
    std::fprintf(stderr, "%s: cannot be taken (%s); another install to the frame at %s is not held back\n",
                 framelock::LockName(m_szAddress).c_str(), std::strerror(errno), m_szAddress);
    return CFrameResults::kLockUnguarded;
  }
  m_pFrameLock = std::make_shared<framelock::CHeld>(fd, m_szAddress);
  return CFrameResults::kLockTaken;
}

// Copies of the record share the lock, so the frame is freed only when the last of them lets go.
void CFrameTarget::UnlockFrame() { m_pFrameLock.reset(); }
