#include "HelpWindow.h"

#include <QFile>
#include <QUrl>
#include <QWindow>

#include "AppFramework.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 560;

}  // namespace

CHelpWindow::CHelpWindow(QWidget* parent) : QTextBrowser(parent) {
  setWindowFlags(Qt::Window);
  // Links leave the guide for nothing outside it.
  setOpenExternalLinks(false);
  setOpenLinks(true);
  setWindowIcon(framework::ProgramIcon());
  resize(kWidth, kHeight);
}

bool CHelpWindow::ShowTopic(const QString& guidePath, const QString& anchor, QWidget* asker) {
  QFile guide(guidePath);
  if (guidePath.isEmpty() || !guide.open(QIODevice::ReadOnly) || guide.read(1).isEmpty()) return false;
  QUrl url = QUrl::fromLocalFile(guidePath);
  url.setFragment(anchor);
  // Reloaded at each request: the guide may have been replaced meanwhile.
  if (source().matches(url, QUrl::RemoveFragment)) reload();
  setSource(url);
  scrollToAnchor(anchor);
  setWindowTitle(documentTitle());
  // A window of its own, not the asker's: the About box, modal to the main
  // dialog, then holds the guide back no more than the main dialog does.
  if (!isVisible()) framework::CentreOver(*this, asker);
  show();
  raise();
  activateWindow();
  return true;
}
