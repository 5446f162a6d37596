// Quorvane from start to the first frame of its dialog: the program's own
// start-up (InitInstance) with the clock of FirstFrame.h, as the reference
// dialogs use it.
#include <QApplication>

#include "AppFramework.h"
#include "FirstFrame.h"
#include "QuorvaneApp.h"

int main(int, char** argv) {
  framework::SetCommandLine(1, argv);
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  CFirstFrame watch;
  app.installEventFilter(&watch);
  framework::SetAppTitle(framework::TitleFromPath(QCoreApplication::applicationFilePath()));
  theApp.InitInstance();
  return 1;
}
