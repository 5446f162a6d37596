#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "AppFramework.h"
#include "QuorvaneApp.h"

namespace {

// What the program ends with when it has no display to show its dialog on.
constexpr int kNoDisplayStatus = 1;

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

const char* Value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Qt cannot open the display it was pointed at (no server there): it
// aborts, which dumps core, and suggests reinstalling. The operator gets a
// line that names the display and the status of a missing display instead.
QtMessageHandler g_qtHandler = nullptr;
QByteArray g_title;
void DuringStart(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    if (g_qtHandler != nullptr) g_qtHandler(type, context, message);
    return;
  }
  std::fprintf(stderr, "%s: the display cannot be opened (DISPLAY=\"%s\", WAYLAND_DISPLAY=\"%s\")\n",
               g_title.constData(), Value("DISPLAY"), Value("WAYLAND_DISPLAY"));
  std::fflush(stderr);
  ::_exit(kNoDisplayStatus);
}

}  // namespace

int main(int argc, char** argv) {
  // Every character of the command line belongs to the install's mode test;
  // Qt is handed none of the arguments to interpret.
  framework::SetCommandLine(argc, argv);
  const QString title = framework::TitleFromPath(QString::fromLocal8Bit(argv[0]));
  if (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY") && !Set("QT_QPA_PLATFORM")) {
    std::fprintf(stderr, "%s: no display to show the dialog on: neither DISPLAY nor WAYLAND_DISPLAY is set\n",
                 title.toLocal8Bit().constData());
    return kNoDisplayStatus;
  }
  g_title = title.toLocal8Bit();
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  g_qtHandler = qInstallMessageHandler(&DuringStart);
  QApplication app(qtArgc, qtArgv);
  qInstallMessageHandler(g_qtHandler);
  framework::SetAppTitle(framework::TitleFromPath(QCoreApplication::applicationFilePath()));
  theApp.InitInstance();
  return theApp.ExitStatus();
}
