#include "InputBlock.h"

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>

namespace {

// Blocks in force; the pump works only while there is one.
int g_activeBlocks = 0;

// Often enough that an uncovered window looks alive; seldom enough to cost
// nothing beside a transfer.
constexpr qint64 kPumpIntervalMs = 40;

bool IsInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::InputMethod:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::Close:  // the window's close box is input too
      return true;
    default:
      return false;
  }
}

}  // namespace

CInputBlock::~CInputBlock() {
  if (m_active) {
    QCoreApplication::instance()->removeEventFilter(this);
    QApplication::restoreOverrideCursor();
    --g_activeBlocks;
  }
}

void CInputBlock::Begin() {
  if (m_active) return;
  m_active = true;
  ++g_activeBlocks;
  QCoreApplication::instance()->installEventFilter(this);
  // The step holds the thread: the pointer says so.
  QApplication::setOverrideCursor(Qt::WaitCursor);
}

void CInputBlock::End() {
  if (!m_active) return;
  QCoreApplication::processEvents();
  QCoreApplication::instance()->removeEventFilter(this);
  QApplication::restoreOverrideCursor();
  --g_activeBlocks;
  m_active = false;
}

void CInputBlock::PumpWindowEvents() {
  if (g_activeBlocks == 0) return;
  static QElapsedTimer since;
  if (since.isValid() && since.elapsed() < kPumpIntervalMs) return;
  since.start();
  // Input is dropped by the filter; the frame's sockets are curl's alone.
  QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers);
}

bool CInputBlock::eventFilter(QObject* watched, QEvent* event) {
  if (IsInput(event->type())) return true;
  return QObject::eventFilter(watched, event);
}
