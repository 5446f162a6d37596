// The reference for Quorvane's start-up: a Qt program, linked with Qt alone,
// that shows an empty dialog ("empty") or one with a single label ("label")
// and ends at its first frame.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <cstring>

#include "FirstFrame.h"

int main(int argc, char** argv) {
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  CFirstFrame watch;
  app.installEventFilter(&watch);
  QDialog dialog;
  if (argc > 1 && std::strcmp(argv[1], "label") == 0) new QLabel(QStringLiteral("Text"), &dialog);
  dialog.show();
  return app.exec();
}
