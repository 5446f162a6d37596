// Drive A: of the old operator PC, mapped onto a directory of this machine.
#pragma once

#include <string>

namespace dosdrive {

inline constexpr const char* kDriveAVariable = "QUORVANE_DRIVE_A";
inline constexpr const char* kDefaultDriveA = "/media/floppy";

// The directory that stands for drive A:.
std::string DriveADirectory();

// Maps a DOS path such as "A:\zarnovek.bin" onto this machine. Each part of
// the path is matched without regard to case, as the DOS drive did; a part
// that matches nothing is kept as written, so that opening it fails.
// Returns the empty text for a path that is not on drive A:.
std::string LocalPath(const std::string& dosPath);

// Opens the file for reading. Only a regular file counts: a directory or a
// device standing at the name cannot be uploaded. Returns -1 on failure.
int OpenForReading(const std::string& dosPath);

}  // namespace dosdrive
