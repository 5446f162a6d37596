// The main dialog: the status text, OK to install, Cancel to leave.
#pragma once

#include <QDialog>
#include <QList>
#include <QMargins>
#include <QPointer>
#include <memory>
#include <string>

#include "FrameOperations.h"
#include "OperatorInterface.h"

class QLabel;
class QMenu;
class QPushButton;
namespace programend {
class CProgramEnd;
}

class CQuorvaneDlg : public QDialog, public COperatorInterface {
 public:
  // Window commands, numbered as the platform's system menu numbers them.
  static constexpr unsigned IDM_ABOUT_ENTRY = 0x0010;
  static constexpr unsigned SC_CLOSE = 0xF060;
  static constexpr char kStatusObjectName[] = "statusText";
  // The object name of the notice by which a status is told to assistive
  // technology.
  static constexpr char kStatusNoticeName[] = "statusNotice";

  // The install runs `frame`'s operations; a Cancel at its prompts ends the
  // program through `end`.
  explicit CQuorvaneDlg(CFrameOperations& frame, programend::CProgramEnd* end = nullptr,
                        QWidget* parent = nullptr);
  ~CQuorvaneDlg() override;

  // Runs the dialog until it ends; IDOK, IDCANCEL, or -1 when there is no
  // template. Nothing else of the program is open beside it but the help
  // window, which it leaves free to use.
  int DoModal();
  // Whether an install is under way (from OK to its last box).
  bool Running() const { return m_running; }

  void OnOK();
  void OnCancel();
  void OnSysCommand(unsigned nID, long lParam);

  // Appends the About entry after a separator; nothing for an empty text.
  static void AppendAboutEntry(QMenu& menu, const QString& text);
  QMenu* WindowMenu() const { return m_windowMenu; }
  void ShowWindowMenu(const QPoint& globalPos);

  QLabel* StatusControl() const { return m_status; }
  // The status font; `near`, a font already loaded (the dialog's), tells
  // where its size is to be found.
  static QFont StatusFont(const QFont& near);

  // The operator interface of the install sequence.
  void SetStatusText(const std::string& text) override;
  int Confirm(const std::string& text) override;
  void Tell(const std::string& text) override;
  void CloseDialog() override;
  std::string CommandLine() override;
  void Quit() override;

  std::string m_strText;

 protected:
  void reject() override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool OnInitDialog();
  void UpdateData(bool saveAndValidate);
  void AddMenuKey(const QKeySequence& keys);
  // A step: the dialog is disabled, the pointer busy, until the next box or
  // the end of the run.
  void StepBegins();
  void StepOver();
  // A box opens during a run: the pointer is normal over the dialog, which
  // stays as it is (the box disables it if it is enabled).
  void BoxOpens();
  // Tells assistive technology the new status text.
  void AnnounceStatus();
  // Centres the window, its frame included, on the screen's work area
  // (framework::CentreOver with no owner).
  void CentreOnWorkArea();

  bool m_built = false;
  QPushButton* m_ok = nullptr;
  QPushButton* m_cancel = nullptr;
  QLabel* m_status = nullptr;
  QMenu* m_windowMenu = nullptr;
  QList<QPointer<QObject>> m_notices;
  CFrameOperations& m_frame;
  programend::CProgramEnd* m_end;
  // The one guard of "one run at a time": from OK to the run's last box.
  bool m_running = false;
  // The frame margins the window was last centred with: the window
  // manager's own are known only once it has framed the window.
  QMargins m_centredWith;
  bool m_placed = false;
};
