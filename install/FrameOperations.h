// The frame operations as the install sequence calls them, so that the
// sequence runs against the frame target (CTargetOperations) or against a
// test double. Their results are CFrameResults'.
#pragma once

#include <string>

#include "FrameResults.h"

class CFrameOperations {
 public:
  virtual ~CFrameOperations() = default;
  virtual bool LookUpAddress() = 0;
  virtual int CheckKernel() = 0;
  virtual bool NewKernelReadable() = 0;
  virtual int DeleteKernel() = 0;
  virtual int WriteKernel() = 0;
  virtual int LockFrame() = 0;
  virtual void UnlockFrame() = 0;
  // The frame's address as the operator knows it (dotted text).
  virtual std::string FrameAddress() = 0;
};
