// What the frame operations answer, each in the sense of its operation.
// A header of its own, without a socket type, so that the install sequence
// reads the results without knowing how the frame is reached.
#pragma once

struct CFrameResults {
  static constexpr bool kLookUpFailed = true;
  static constexpr bool kLookUpDone = false;

  static constexpr int kCheckFound = 0;         // zarnovek.bin is on the frame disk
  static constexpr int kCheckNoConnection = 1;  // connect or login failed
  static constexpr int kCheckNoKernel = 2;      // neither kernel file
  static constexpr int kCheckNotUpgradable = 3; // only plendix.bin

  static constexpr int kDeleteDone = 0;
  static constexpr int kDeleteFailed = 1;  // no connection, or the delete failed

  static constexpr int kWriteDone = 0;
  static constexpr int kWriteNoConnection = 1;
  static constexpr int kWriteFailed = 3;

  static constexpr int kLockTaken = 0;
  static constexpr int kLockBusy = 1;       // another install to this frame runs on this PC
  static constexpr int kLockUnguarded = 2;  // no lock could be had (a line on stderr); go on
};
