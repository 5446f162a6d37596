/*
 * Runs the main dialog from start to exit and answers its help requests. InitInstance builds the
 * dialog while another thread asks the session bus for the claim, and shows it only on First or
 * Unguarded; HandedOver ends quietly, OtherDisplay ends with a box. InstallHooks and RemoveHooks
 * bracket the dialog's life, because the dialog keeps the pointer to m_end.
 */
#include "QuorvaneApp.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "TargetOperations.h"
#include "FtpSession.h"
#include "HelpWindow.h"
#include "ProgramEnd.h"
#include "QuorvaneDlg.h"
#include "SingleInstance.h"
#include "WorkerOperations.h"

namespace {

constexpr char kGuideName[] = "quorvane.html";

}  // namespace

CQuorvaneApp::CQuorvaneApp() = default;
CQuorvaneApp::~CQuorvaneApp() = default;

framework::BOOL CQuorvaneApp::InitInstance() {
  CSingleInstance oneCopy;
  // The session bus answers while the dialog is built; the dialog is shown
  // only once it has.
  oneCopy.TakeMeanwhile();
  // Comes before the block below: m_end is passed by value, so the dialog would otherwise get a
  // null pointer.
  InstallHooks();
  auto claim = CSingleInstance::Claim::Unguarded;
  {
    CTargetOperations target(theFrame);
    CWorkerOperations frame(target, m_end);
    CQuorvaneDlg dlg(frame, m_end);
    // Waits for the bus thread; the future behind it yields its result only once, hence the local.
    claim = oneCopy.Claimed();
    if (claim == CSingleInstance::Claim::First || claim == CSingleInstance::Claim::Unguarded) {
      oneCopy.OnHandOver([&dlg] { ShowOver(dlg); });
      dlg.DoModal();
      // The handler holds dlg by reference, so it goes first; clearing it also gives up the bus
      // name.
      oneCopy.OnHandOver(nullptr);
    }
  }
  RemoveHooks();
  if (claim == CSingleInstance::Claim::OtherDisplay)
    framework::AppMessageBox(QString::fromLatin1(kOtherDisplay).arg(oneCopy.OtherCopysDisplay()).toStdString(),
                             framework::MB_OK);
  return framework::FALSE;
}

void CQuorvaneApp::ShowOver(QWidget& dlg) {
  dlg.setWindowState(dlg.windowState() & ~Qt::WindowMinimized);
  dlg.raise();
  dlg.activateWindow();
  // A box open over the dialog is where the operator goes on.
  if (QWidget* box = QApplication::activeModalWidget(); box != nullptr && box != &dlg) {
    box->raise();
    box->activateWindow();
  }
}

void CQuorvaneApp::InstallHooks() {
  framework::SetHelpHandler([this](int templateId, QWidget* asker) { OnHelp(templateId, asker); });
  m_exitStatus = programend::kQuitStatus;
  m_end = new programend::CProgramEnd();
  theFrame.m_ftp.endFd = m_end->Fd();
}

void CQuorvaneApp::RemoveHooks() {
  framework::SetHelpHandler(nullptr);
  theFrame.m_ftp.endFd = -1;
  // Read before the delete, since the signal or Quit() status is reached through m_end.
  if (m_end != nullptr) m_exitStatus = m_end->ExitStatus();
  delete m_end;
  m_end = nullptr;
  delete m_help;
  m_help = nullptr;
}

// Hexadecimal without a prefix: template 102 gives 0x20000 + 0x66, so "topic-20066".
QString CQuorvaneApp::TopicAnchor(unsigned topic) { return QStringLiteral("topic-%1").arg(topic, 0, 16); }

QString CQuorvaneApp::GuidePath() const {
  if (!m_guidePath.isEmpty()) return m_guidePath;
  const QString dir = QCoreApplication::applicationDirPath();
  const QString candidates[] = {dir + "/" + kGuideName, dir + "/../share/quorvane/help/" + kGuideName};
  // The first hit wins: a guide beside the executable hides the packaged one.
  for (const auto& c : candidates)
    if (QFileInfo::exists(c)) return QDir::cleanPath(c);
  return {};
}

void CQuorvaneApp::OnHelp(int templateId, QWidget* asker) {
  if (m_help == nullptr) m_help = new CHelpWindow();
  const QString anchor = TopicAnchor(kHelpTopicBase + static_cast<unsigned>(templateId));
  if (!m_help->ShowTopic(GuidePath(), anchor, asker)) framework::AppMessageBox(kHelpFailed, framework::MB_OK);
}
