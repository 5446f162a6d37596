// The frame operations as the install sequence calls them, so that the
// sequence runs against the frame target or against a test double.
#pragma once

#include "FrameTarget.h"

class CFrameOperations {
 public:
  virtual ~CFrameOperations() = default;
  virtual bool LookUpAddress() = 0;
  virtual int CheckKernel() = 0;
  virtual bool NewKernelReadable() = 0;
  virtual int DeleteKernel() = 0;
  virtual int WriteKernel() = 0;
};

// The operations of a frame target, as they stand.
class CTargetOperations : public CFrameOperations {
 public:
  explicit CTargetOperations(CFrameTarget& target) : m_target(target) {}
  bool LookUpAddress() override { return m_target.LookUpAddress(); }
  int CheckKernel() override { return m_target.CheckKernel(); }
  bool NewKernelReadable() override { return m_target.NewKernelReadable(); }
  int DeleteKernel() override { return m_target.DeleteKernel(); }
  int WriteKernel() override { return m_target.WriteKernel(); }

 private:
  CFrameTarget& m_target;
};
