#include "QuorvaneDlg.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QApplication>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QWindow>
#include <algorithm>
#include <cmath>

#include "AboutDlg.h"
#include "AppFramework.h"
#include "HelpKey.h"
#include "InstallSequence.h"
#include "ProgramEnd.h"
#include "Resources.h"

namespace {

// A status as assistive technology is told it: a notification of its own,
// whose name is that one status and never changes. On a Qt without
// announcements a screen reader reads the notification's name when it gets
// to the event, which may be after the next status has been shown; where
// Qt has them, the notification sends the announcement, for a reader takes
// any number of announcements from a notification but drops those of a
// label that follow each other within a tenth of a second. The status text
// itself is a plain label, read with the dialog. Not a widget: disabling
// the dialog for a step tells a reader nothing of it, and a reader that is
// sent too much at once drops what it was sent.
class CStatusNoticeAccessible : public QAccessibleObject {
 public:
  CStatusNoticeAccessible(QObject* notice, QString text) : QAccessibleObject(notice), m_text(std::move(text)) {}
  // The application's, not the dialog's: a reader that meets a notice of
  // the dialog presents the dialog first, with the status text as it is
  // by then.
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(qApp); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QString text(QAccessible::Text t) const override { return t == QAccessible::Name ? m_text : QString(); }
  QAccessible::Role role() const override { return QAccessible::Notification; }
  QAccessible::State state() const override { return {}; }

 private:
  QString m_text;
};

// Notices kept for a reader that is slow to read them; older ones go.
constexpr qsizetype kNoticesKept = 8;

}  // namespace

CQuorvaneDlg::CQuorvaneDlg(CFrameOperations& frame, programend::CProgramEnd* end, QWidget* parent)
    : QDialog(parent), m_frame(frame), m_end(end) {
  const res::DialogTemplate* tmpl = res::FindDialog(res::IDD_MAIN_DIALOG);
  if (tmpl == nullptr) return;
  const auto controls = framework::BuildDialog(*this, *tmpl);
  m_ok = static_cast<QPushButton*>(controls.at(res::IDOK));
  m_cancel = static_cast<QPushButton*>(controls.at(res::IDCANCEL));
  m_status = static_cast<QLabel*>(controls.at(res::IDC_STATUS_TEXT));
  m_status->setObjectName(QLatin1String(kStatusObjectName));
  connect(m_ok, &QPushButton::clicked, this, [this] { framework::Dispatch([this] { OnOK(); }); });
  connect(m_cancel, &QPushButton::clicked, this, &CQuorvaneDlg::reject);
  // X11 and Wayland give the dialog no system menu: this is its window
  // menu, on the keys of a context menu, which reach it on every desktop.
  // Alt+Space is the window manager's, for its own menu; with none it does
  // nothing, and presses no button either.
  m_ok->installEventFilter(this);
  m_cancel->installEventFilter(this);
  AddMenuKey(QKeySequence(Qt::SHIFT | Qt::Key_F10));
  AddMenuKey(QKeySequence(Qt::Key_Menu));
  m_built = true;
  OnInitDialog();
}

CQuorvaneDlg::~CQuorvaneDlg() = default;

bool CQuorvaneDlg::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) {
    const auto* key = static_cast<QKeyEvent*>(e);
    if ((key->key() == Qt::Key_Space || key->key() == Qt::Key_Select) && (key->modifiers() & Qt::AltModifier) != 0)
      return true;
  }
  return QDialog::eventFilter(watched, e);
}

void CQuorvaneDlg::AddMenuKey(const QKeySequence& keys) {
  auto* shortcut = new QShortcut(keys, this);
  connect(shortcut, &QShortcut::activated, this, [this] { ShowWindowMenu(mapToGlobal(QPoint(0, 0))); });
}

int CQuorvaneDlg::DoModal() {
  if (!m_built) return -1;
  // A loop of its own rather than an application-modal one: the help
  // window must stay usable beside the dialog.
  QEventLoop loop;
  connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
  setResult(QDialog::Rejected);
  show();
  if (isVisible()) loop.exec(QEventLoop::DialogExec);
  return result() == QDialog::Accepted ? framework::IDOK : framework::IDCANCEL;
}

void CQuorvaneDlg::CentreOnWorkArea() {
  if (windowHandle() == nullptr) return;
  m_centredWith = windowHandle()->frameMargins();
  framework::CentreOver(*this, nullptr);
}

void CQuorvaneDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!m_placed) {
    m_placed = true;
    CentreOnWorkArea();
  }
}

bool CQuorvaneDlg::event(QEvent* e) {
  const bool handled = QDialog::event(e);
  // Disabled for a step, the dialog lost the focus of its controls; enabled
  // again, it is back on OK, where a key or a screen reader finds it.
  if (e->type() == QEvent::EnabledChange && isEnabled() && m_ok != nullptr &&
      (focusWidget() == nullptr || focusWidget() == this || !focusWidget()->isEnabled()))
    m_ok->setFocus(Qt::OtherFocusReason);
  // Once the window manager has framed the window its margins are known;
  // the first placement used Qt's guess.
  if (m_placed && (e->type() == QEvent::Move || e->type() == QEvent::Expose ||
                   e->type() == QEvent::WindowActivate) &&
      windowHandle() != nullptr && windowHandle()->frameMargins() != m_centredWith && !m_running)
    CentreOnWorkArea();
  return handled;
}

QFont CQuorvaneDlg::StatusFont(const QFont& near) {
  // The largest pixel size whose character cell (ascent plus descent) is at
  // most the status font's cell height, grown with the desktop's font. The
  // cell grows with the size. Each size tried loads a font of its own, a
  // good part of the time to the first frame: the search starts where
  // `near`'s proportions put it and steps from there, which takes two
  // sizes when `near` is built like the status font.
  QFont font(QString::fromLatin1(res::kStatusFontFace));
  const int cell = framework::ScaledPixels(res::kStatusFontCellHeight);
  const auto fits = [&font, cell](int px) {
    font.setPixelSize(px);
    return QFontMetrics(font).height() <= cell;
  };
  const QFontMetricsF proportions(near);
  const double perPixel = (proportions.ascent() + proportions.descent()) / QFontInfo(near).pixelSize();
  int px = perPixel > 0 ? std::clamp(static_cast<int>(std::lround(cell / perPixel)), 2, cell) : cell;
  if (fits(px)) {
    while (px < cell && fits(px + 1)) ++px;
  } else {
    do --px;
    while (px > 2 && !fits(px));
  }
  font.setPixelSize(px);
  return font;
}

bool CQuorvaneDlg::OnInitDialog() {
  UpdateData(false);

  m_windowMenu = new QMenu(this);
  QAction* close = m_windowMenu->addAction(QStringLiteral("&Close"));
  close->setData(SC_CLOSE);
  AppendAboutEntry(*m_windowMenu, QString::fromLatin1(res::String(res::IDS_ABOUT_ENTRY)));
  connect(m_windowMenu, &QMenu::triggered, this,
          [this](QAction* a) { OnSysCommand(a->data().toUInt(), 0); });

  setWindowIcon(framework::ProgramIcon());

  m_status->setFont(StatusFont(m_status->font()));
  m_strText = res::kPreparingText;
  UpdateData(false);
  m_ok->setFocus();
  return true;
}

void CQuorvaneDlg::AppendAboutEntry(QMenu& menu, const QString& text) {
  if (text.isEmpty()) return;
  menu.addSeparator();
  menu.addAction(text)->setData(IDM_ABOUT_ENTRY);
}

void CQuorvaneDlg::ShowWindowMenu(const QPoint& globalPos) {
  if (m_windowMenu != nullptr) m_windowMenu->popup(globalPos);
}

void CQuorvaneDlg::UpdateData(bool saveAndValidate) {
  if (saveAndValidate)
    m_strText = m_status->text().toLatin1().toStdString();
  else
    m_status->setText(QString::fromLatin1(m_strText.data(), static_cast<qsizetype>(m_strText.size())));
}

void CQuorvaneDlg::OnOK() {
  // One run at a time: a press that reaches OK during a run (an
  // accessibility client's, a timer's) starts nothing.
  if (m_running) return;
  // However the run ends (a final box, an error that escapes, the end of
  // the program), the dialog takes input again afterwards.
  struct EndRun {
    CQuorvaneDlg& dlg;
    ~EndRun() {
      dlg.StepOver();
      dlg.m_running = false;
    }
  } endRun{*this};
  m_running = true;
  install::RunInstall(m_frame, *this);
}

void CQuorvaneDlg::OnCancel() { QDialog::reject(); }

void CQuorvaneDlg::reject() {
  // Escape, Cancel and the close box; never while a run is under way.
  if (!m_running) OnCancel();
}

void CQuorvaneDlg::OnSysCommand(unsigned nID, long) {
  if ((nID & 0xFFF0) == IDM_ABOUT_ENTRY) {
    if (m_running) return;
    CAboutDlg about;
    about.DoModal();
    return;
  }
  if ((nID & 0xFFF0) == SC_CLOSE) close();
}

void CQuorvaneDlg::keyPressEvent(QKeyEvent* event) {
  if (IsHelpKey(*event)) {
    framework::RequestHelp(res::IDD_MAIN_DIALOG, this);
    return;
  }
  QDialog::keyPressEvent(event);
}

void CQuorvaneDlg::contextMenuEvent(QContextMenuEvent* event) { ShowWindowMenu(event->globalPos()); }

void CQuorvaneDlg::StepBegins() {
  if (!isEnabled()) return;
  // The status text stays as legible as ever while the rest is greyed.
  QPalette keep = m_status->palette();
  keep.setColor(QPalette::Disabled, QPalette::WindowText, palette().color(QPalette::Active, QPalette::WindowText));
  m_status->setPalette(keep);
  // OK and Cancel take nothing during a step, and every client is told so:
  // a screen reader finds them insensitive.
  setEnabled(false);
  setCursor(Qt::WaitCursor);
}

void CQuorvaneDlg::BoxOpens() {
  // Disabled still, as the box would disable it: enabled between a step
  // and its box, the dialog would tell a screen reader of every control
  // twice more, and a reader sent too much at once drops the statuses.
  unsetCursor();
}

void CQuorvaneDlg::StepOver() {
  setEnabled(true);
  unsetCursor();
}

void CQuorvaneDlg::AnnounceStatus() {
  auto* notice = new QObject(this);
  notice->setObjectName(QLatin1String(kStatusNoticeName));
  // Qt's registry owns the interface from here on, and deletes it with
  // the notice, which the dialog owns.
  QAccessible::registerAccessibleInterface(new CStatusNoticeAccessible(notice, m_status->text()));
  m_notices.push_back(notice);  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks)
  while (m_notices.size() > kNoticesKept) {
    if (QObject* old = m_notices.takeFirst()) old->deleteLater();
  }
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
  QAccessibleAnnouncementEvent announcement(notice, m_status->text());
  QAccessible::updateAccessibility(&announcement);
#else
  QAccessibleEvent shown(notice, QAccessible::ObjectShow);
  QAccessible::updateAccessibility(&shown);
#endif
}

void CQuorvaneDlg::SetStatusText(const std::string& text) {
  StepBegins();
  m_strText = text;
  UpdateData(false);
  AnnounceStatus();
  // On the screen before the step begins.
  m_status->repaint();
  QGuiApplication::sync();
}

int CQuorvaneDlg::Confirm(const std::string& text) {
  BoxOpens();
  const int answer = framework::AppMessageBox(text, framework::MB_OKCANCEL);
  if (answer == framework::kNoAnswer) throw framework::CEndOfProgram();
  return answer == framework::IDCANCEL ? kAnswerCancel : kAnswerOk;
}

void CQuorvaneDlg::Tell(const std::string& text) {
  BoxOpens();
  if (framework::AppMessageBox(text, framework::MB_OK) == framework::kNoAnswer) throw framework::CEndOfProgram();
}

void CQuorvaneDlg::CloseDialog() {
  StepOver();
  UpdateData(true);
  done(QDialog::Accepted);
}

std::string CQuorvaneDlg::CommandLine() { return framework::CommandLine(); }

void CQuorvaneDlg::Quit() {
  // The dialog stays as it is; its loop returns, and the program ends with
  // the status of a Cancel.
  if (m_end != nullptr)
    m_end->Quit(programend::kQuitStatus);
  else
    QCoreApplication::exit(programend::kQuitStatus);
}
