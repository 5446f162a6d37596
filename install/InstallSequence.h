// The kernel install: one run, started by the operator's OK.
#pragma once

#include <cstdint>

#include "FrameOperations.h"
#include "OperatorInterface.h"

namespace install {

inline constexpr char kModePrompt[] =
    "You have started in IGNORE ALL ERRORS mode.\n"
    "Did you mean to do this?\n";
inline constexpr char kRestartPrompt[] =
    "Have you restarted the frame in switch position 1?\n"
    "If not, please press CANCEL to stop Kernal Install\n";

inline constexpr char kStatusAddress[] = "Getting FTP Address of Frame...";
inline constexpr char kStatusCheck[] = "Opening FTP connection to frame";
inline constexpr char kStatusDelete[] = "Deleting old kernal (zarnovek.bin)...";
inline constexpr char kStatusWrite[] = "Writing new kernal (zarnovek.bin)...";

inline constexpr char kSuccess[] =
    "Kernal (zarnovek.bin) installed correctly.\n"
    "Please place frame switch in position 0 and restart frame.\n";

inline constexpr char kFailureHead[] = "Kernal install failed";
inline constexpr char kSupportLine[] = "\nPlease contact Quenlisdore Customer Support.\n";

// The one box of a run that found another install to the frame under way
// on this PC; "%s" stands for the frame's address.
inline constexpr char kFrameBusy[] =
    "Another install to the frame at %s is running on this PC.\n"
    "Wait until it has ended, then try again.\n";

// Install failure reasons; 0 is a run that succeeded.
enum Reason : std::uint8_t {
  kNoFailure = 0,
  kReasonAddress = 1,
  kReasonDelete = 2,
  kReasonWrite = 3,
  kReasonNoKernel = 4,
  kReasonNotUpgradable = 5,
  kReasonNoConnection = 6,
  // No install failure: the frame was busy, and this run left it alone.
  kFrameBusyHere = 7,
};

// The failure message of a reason (1 to 6).
std::string FailureMessage(int reason);

// The box of a run that found the frame at `address` busy.
std::string FrameBusyMessage(const std::string& address);

// Whether the command line switches IGNORE ALL ERRORS mode on.
bool IgnoreAllErrors(const std::string& commandLine);

// One run. Errors that a frame operation raises (CSessionError) pass
// through: the run then ends where it was, without a final box.
void RunInstall(CFrameOperations& frame, COperatorInterface& op);

}  // namespace install
