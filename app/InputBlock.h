// While an install step holds the interface thread, the windows keep being
// painted but take no input: what the operator types or clicks meanwhile is
// dropped, never delivered late to the box that follows.
#pragma once

#include <QObject>

class CInputBlock : public QObject {
 public:
  CInputBlock() = default;
  ~CInputBlock() override;

  // Starts dropping input and shows the busy pointer (again calling is
  // harmless).
  void Begin();
  // Drops what input is still queued, then lets input through again with
  // the normal pointer.
  void End();
  bool Active() const { return m_active; }

  // Handles pending window events other than input (exposes, repaints)
  // while a block is active; nothing otherwise. The application installs it
  // as the FTP wait hook.
  static void PumpWindowEvents();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool m_active = false;
};
