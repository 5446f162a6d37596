#include "InstallSequence.h"

#include <string_view>

namespace install {
namespace {

const char* ReasonPiece(int reason) {
  switch (reason) {
    case kReasonAddress: return " getting Frame IP address\n";
    case kReasonDelete: return " deleting old kernal\n";
    case kReasonWrite: return " transferring new kernal\n";
    case kReasonNoKernel: return ".\nCould not find the kernal file on the frame disk.\n";
    case kReasonNotUpgradable: return ".\nThe kernal on the frame disk is not upgradable.\n";
    case kReasonNoConnection: return ".\nCould not open FTP connection to the frame.\n";
    default: return "";
  }
}

// The steps up to the final box; returns the failure reason, kFrameBusyHere
// or kNoFailure. `locked`: the frame's lock was taken, and is the run's to
// let go once its final box has been shown.
int RunSteps(CFrameOperations& frame, COperatorInterface& op, bool ignoreErrors, bool& locked) {
  op.SetStatusText(kStatusAddress);
  if (frame.LookUpAddress() == CFrameResults::kLookUpFailed && !ignoreErrors) return kReasonAddress;

  // Two installs to one frame would delete each other's uploads; the one
  // that comes second touches nothing, whatever the mode.
  if (frame.LockFrame() == CFrameResults::kLockBusy) return kFrameBusyHere;
  locked = true;

  op.SetStatusText(kStatusCheck);
  const int check = frame.CheckKernel();
  if (check == CFrameResults::kCheckNoConnection) return kReasonNoConnection;
  if (!ignoreErrors) {
    if (check == CFrameResults::kCheckNoKernel) return kReasonNoKernel;
    if (check == CFrameResults::kCheckNotUpgradable) return kReasonNotUpgradable;
  }

  // Deleting the frame's kernel for an upload that cannot happen would
  // leave the frame without one; this holds whatever the mode.
  if (!frame.NewKernelReadable()) return kReasonWrite;

  op.SetStatusText(kStatusDelete);
  if (frame.DeleteKernel() != CFrameResults::kDeleteDone && !ignoreErrors) return kReasonDelete;

  op.SetStatusText(kStatusWrite);
  // A failed upload leaves the frame without a kernel: it is reported in
  // either mode, never passed off as success.
  if (frame.WriteKernel() != CFrameResults::kWriteDone) return kReasonWrite;
  return kNoFailure;
}

}  // namespace

std::string FailureMessage(int reason) {
  std::string message = kFailureHead;
  message += ReasonPiece(reason);
  if (reason >= kReasonDelete && reason <= kReasonNotUpgradable) message += kSupportLine;
  return message;
}

std::string FrameBusyMessage(const std::string& address) {
  const std::string_view text = kFrameBusy;
  const std::size_t at = text.find("%s");
  std::string message(text.substr(0, at));
  message += address;
  message += text.substr(at + 2);
  return message;
}

bool IgnoreAllErrors(const std::string& commandLine) {
  return commandLine.find('-') != std::string::npos;
}

void RunInstall(CFrameOperations& frame, COperatorInterface& op) {
  const bool ignoreErrors = IgnoreAllErrors(op.CommandLine());

  if (ignoreErrors && op.Confirm(kModePrompt) == kAnswerCancel) {
    op.Quit();
    return;
  }
  if (op.Confirm(kRestartPrompt) == kAnswerCancel) {
    op.Quit();
    return;
  }

  bool locked = false;
  const int reason = RunSteps(frame, op, ignoreErrors, locked);
  if (reason == kNoFailure)
    op.Tell(kSuccess);
  else if (reason == kFrameBusyHere)
    op.Tell(FrameBusyMessage(frame.FrameAddress()));
  else
    op.Tell(FailureMessage(reason));
  // Held while the box was open: the operator who reads it still has the
  // frame to restart.
  if (locked) frame.UnlockFrame();
  op.CloseDialog();
}

}  // namespace install
