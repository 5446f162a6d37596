// Process start to the first paint of the dialog: first_paint quorvane |
// empty | text. Prints PAINTED on the dialog's first paint and ends at once, so the
// caller's clock measures start-up to first paint.
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <cstring>

#include "AppFramework.h"
#include "QuorvaneApp.h"

namespace {

class FirstPaint : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->isWindow()) {
      static const char kLine[] = "PAINTED\n";
      [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, kLine, sizeof kLine - 1);
      ::_exit(0);
    }
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool ours = argc > 1 && std::strcmp(argv[1], "quorvane") == 0;
  framework::SetCommandLine(1, argv);
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  FirstPaint watch;
  app.installEventFilter(&watch);
  if (ours) {
    framework::SetAppTitle(framework::TitleFromPath(QCoreApplication::applicationFilePath()));
    theApp.InitInstance();
    return 1;
  }
  QDialog empty;
  // "text": the same empty dialog with one word in it, to show what text
  // alone costs at start.
  if (argc > 1 && std::strcmp(argv[1], "text") == 0) new QLabel(QStringLiteral("Text"), &empty);
  empty.show();
  return app.exec();
}
