// The frame operations as the install sequence calls them, so that the
// sequence runs against the frame target or against a test double.
#pragma once

#include <string>

#include "FrameTarget.h"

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

// The operations of a frame target, as they stand.
class CTargetOperations : public CFrameOperations {
 public:
  explicit CTargetOperations(CFrameTarget& target) : m_target(target) {}
  bool LookUpAddress() override { return m_target.LookUpAddress(); }
  int CheckKernel() override { return m_target.CheckKernel(); }
  bool NewKernelReadable() override { return m_target.NewKernelReadable(); }
  int DeleteKernel() override { return m_target.DeleteKernel(); }
  int WriteKernel() override { return m_target.WriteKernel(); }
  int LockFrame() override { return m_target.LockFrame(); }
  void UnlockFrame() override { m_target.UnlockFrame(); }
  std::string FrameAddress() override { return m_target.m_szAddress; }

 private:
  CFrameTarget& m_target;
};
