// The whole program on the offscreen platform, where no key can be typed
// from outside: OK in the main dialog, then Cancel at the prompt named on the
// command line. The program must end there, with status 0, through its
// event loops and main(): a dialog that went on would be pressed again and
// ask a second prompt.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <cstring>

#include "AppFramework.h"
#include "InstallSequence.h"
#include "QuorvaneApp.h"
#include "QuorvaneDlg.h"

int main(int argc, char** argv) {
  // argv[1]: "restart" cancels the restart prompt; "mode" runs in IGNORE ALL
  // ERRORS mode and cancels the mode prompt.
  const bool modePrompt = argc > 1 && std::strcmp(argv[1], "mode") == 0;
  // The program's own path may hold a hyphen (a build folder's name); the
  // command line that the run sees is this one.
  char* fakeArgv[] = {const_cast<char*>("quorvane"), const_cast<char*>("-"), nullptr};
  framework::SetCommandLine(modePrompt ? 2 : 1, fakeArgv);
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  framework::SetAppTitle(QStringLiteral("quorvane"));

  const QString expected = QString::fromLatin1(modePrompt ? install::kModePrompt : install::kRestartPrompt);
  int boxes = 0;
  QTimer driver;
  QObject::connect(&driver, &QTimer::timeout, [&boxes, &expected] {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      if (!box->isVisible() || box->property("answered").toBool()) return;
      box->setProperty("answered", true);
      if (++boxes > 1 || box->text() != expected) std::exit(4);  // not the prompt asked for
      QTimer::singleShot(0, box->button(QMessageBox::Cancel), &QAbstractButton::click);
      return;
    }
    if (modal != nullptr || boxes != 0) return;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* dlg = dynamic_cast<CQuorvaneDlg*>(w);
      if (dlg == nullptr || !dlg->isVisible() || dlg->Running()) continue;
      for (auto* b : dlg->findChildren<QPushButton*>())
        if (b->text() == QLatin1String("OK") && b->isVisible()) {
          // Clicked once this handler has returned: a timer's handler does
          // not run again while it is still running.
          QTimer::singleShot(0, b, &QAbstractButton::click);
          return;
        }
    }
  });
  driver.start(20);
  theApp.InitInstance();
  if (boxes != 1) return 3;  // the dialog ended before the prompt
  return theApp.ExitStatus();
}
