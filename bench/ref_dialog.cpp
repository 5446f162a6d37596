// The reference for Quorvane's start-up: a Qt program, linked with Qt alone,
// that shows an empty dialog ("empty") or one with a single label ("label")
// and ends at its first frame. With "curl" (ref_dialog_curl only) the same
// program also linked with libcurl, to show what loading it costs.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <cstring>

#include "FirstFrame.h"
#ifdef REF_WITH_CURL
#include <curl/curl.h>
#endif

int main(int argc, char** argv) {
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  CFirstFrame watch;
  app.installEventFilter(&watch);
#ifdef REF_WITH_CURL
  // A use of the library, so that the link keeps it.
  if (curl_version() == nullptr) return 1;
#endif
  QDialog dialog;
  if (argc > 1 && std::strcmp(argv[1], "label") == 0) new QLabel(QStringLiteral("Text"), &dialog);
  dialog.show();
  return app.exec();
}
