#pragma once

#include <QKeyEvent>

// F1 with neither Shift, Ctrl nor Alt asks for help.
inline bool IsHelpKey(const QKeyEvent& event) {
  return event.key() == Qt::Key_F1 &&
         (event.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier)) == 0;
}
