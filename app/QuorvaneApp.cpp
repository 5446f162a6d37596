#include "QuorvaneApp.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "FrameOperations.h"
#include "FtpSession.h"
#include "HelpWindow.h"
#include "InputBlock.h"
#include "QuorvaneDlg.h"

namespace {

constexpr char kGuideName[] = "quorvane.html";

}  // namespace

CQuorvaneApp::CQuorvaneApp() = default;
CQuorvaneApp::~CQuorvaneApp() = default;

framework::BOOL CQuorvaneApp::InitInstance() {
  InstallHooks();
  {
    CTargetOperations frame(theFrame);
    CQuorvaneDlg dlg(frame);
    dlg.DoModal();
  }
  RemoveHooks();
  return framework::FALSE;
}

void CQuorvaneApp::InstallHooks() {
  framework::SetHelpHandler([this](int templateId, QWidget* asker) { OnHelp(templateId, asker); });
  theFrame.m_ftp.waitHook = &CInputBlock::PumpWindowEvents;
}

void CQuorvaneApp::RemoveHooks() {
  framework::SetHelpHandler(nullptr);
  theFrame.m_ftp.waitHook = nullptr;
  // The help window goes while the GUI it stands on is still there.
  m_help.reset();
}

QString CQuorvaneApp::TopicAnchor(unsigned topic) { return QStringLiteral("topic-%1").arg(topic, 0, 16); }

QString CQuorvaneApp::GuidePath() const {
  if (!m_guidePath.isEmpty()) return m_guidePath;
  const QString dir = QCoreApplication::applicationDirPath();
  const QString candidates[] = {dir + "/" + kGuideName, dir + "/../share/quorvane/help/" + kGuideName};
  for (const auto& c : candidates)
    if (QFileInfo::exists(c)) return QDir::cleanPath(c);
  return {};
}

void CQuorvaneApp::OnHelp(int templateId, QWidget* asker) {
  if (!m_help) m_help = std::make_unique<CHelpWindow>();
  const QString anchor = TopicAnchor(kHelpTopicBase + static_cast<unsigned>(templateId));
  if (!m_help->ShowTopic(GuidePath(), anchor, asker)) framework::AppMessageBox(kHelpFailed, framework::MB_OK);
}
