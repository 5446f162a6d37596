#include "QuorvaneApp.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>

#include "AppFramework.h"
#include "QuorvaneDlg.h"

namespace {

constexpr char kGuideName[] = "quorvane.html";

// The guide beside the executable (a build tree), or where the package puts it.
QString GuidePath() {
  const QString dir = QCoreApplication::applicationDirPath();
  const QString candidates[] = {dir + "/" + kGuideName,
                                dir + "/../share/quorvane/help/" + kGuideName};
  for (const auto& c : candidates)
    if (QFileInfo::exists(c)) return QDir::cleanPath(c);
  return {};
}

}  // namespace

BOOL CQuorvaneApp::InitInstance() {
  CQuorvaneDlg dlg;
  dlg.DoModal();
  return FALSE;
}

QUrl CQuorvaneApp::HelpTopicUrl(unsigned topic) {
  const QString guide = GuidePath();
  if (guide.isEmpty()) return {};
  QUrl url = QUrl::fromLocalFile(guide);
  url.setFragment(QStringLiteral("topic-%1").arg(topic, 0, 16));
  return url;
}

void CQuorvaneApp::OnHelp(int templateId) {
  const QUrl url = HelpTopicUrl(kHelpTopicBase + static_cast<unsigned>(templateId));
  const bool launched = !url.isEmpty() && (m_launchHelp ? m_launchHelp(url)
                                                        : QDesktopServices::openUrl(url));
  if (!launched) framework::AppMessageBox(kHelpFailed, framework::MB_OK);
}
