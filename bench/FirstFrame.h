// Stops a start-up clock when the first frame of a window has reached the
// window system: after the first paint of a top-level window, once the
// event loop comes round again (the backing store is flushed right after
// painting, in the same pass) and the window system has taken all that was
// sent (a round trip). Prints FRAME and ends the process at once, so that
// the caller's clock measures start to first frame. Qt alone: the
// reference dialogs include it as Quorvane's benchmark does.
#pragma once

#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QTimer>
#include <QWidget>

class CFirstFrame : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!m_painted && event->type() == QEvent::Paint && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->isWindow()) {
      m_painted = true;
      QTimer::singleShot(0, [] {
        QGuiApplication::sync();
        static const char kLine[] = "FRAME\n";
        [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, kLine, sizeof kLine - 1);
        ::_exit(0);
      });
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  bool m_painted = false;
};
