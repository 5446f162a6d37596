// Drive A: of the old operator PC, mapped onto a directory of this machine.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace dosdrive {

inline constexpr const char* kDriveAVariable = "QUORVANE_DRIVE_A";
inline constexpr const char* kDefaultDriveA = "/media/floppy";
// Where desktops mount a medium the operator inserts: /media/<user>/<label>
// (udisks2 on Debian) or /run/media/<user>/<label>.
inline constexpr const char* kMediaRoots[] = {"/media", "/run/media"};
// What this process sees mounted, in the form getmntent(3) reads.
inline constexpr const char* kMountTable = "/proc/self/mounts";

// How long each candidate for drive A: has to answer the look-up of the
// kernel on it: a floppy disk spins up and reads its directory well within
// it, while a medium that does not answer at all (a network share that is
// gone, a file system whose server hangs) stops no look-up for longer.
inline constexpr std::chrono::milliseconds kMediumAnswerBound{3000};

// The mount points listed in the mount table at `table`.
std::vector<std::string> MountPoints(const std::string& table = kMountTable);

// The directories that may stand for drive A: when QUORVANE_DRIVE_A is not
// set: kDefaultDriveA, then every mounted file system under kMediaRoots.
std::vector<std::string> DriveACandidates();

// Maps a DOS path such as "A:\zarnovek.bin" onto this machine. Each part of
// the path is matched without regard to case, as the DOS drive did; a part
// that matches nothing is kept as written, so that opening it fails.
// QUORVANE_DRIVE_A, when set, is drive A:. Otherwise drive A: is the one
// candidate on which the path names a regular file; with none, or with more
// than one, the path is not on any drive and the empty text is returned, as
// for a path that is not on drive A:. The candidates are asked all at once,
// each in a child process of its own (MediumChild.h), and one that has not
// answered within `bound` counts as holding nothing: the call returns within
// the bound, whatever the media do. Once `endFd` (-1 for none) is readable
// the call returns the empty text at once, the drive named by
// QUORVANE_DRIVE_A included, which has no bound.
std::string LocalPath(const std::string& dosPath, std::chrono::milliseconds bound = kMediumAnswerBound,
                      int endFd = -1);

}  // namespace dosdrive
