#include <QApplication>

#include "AppFramework.h"
#include "QuorvaneApp.h"

int main(int argc, char** argv) {
  // Every character of the command line belongs to the install's mode test;
  // Qt is handed none of the arguments to interpret.
  framework::SetCommandLine(argc, argv);
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QApplication app(qtArgc, qtArgv);
  framework::SetAppTitle(framework::TitleFromPath(QCoreApplication::applicationFilePath()));
  theApp.InitInstance();
  return 0;
}
