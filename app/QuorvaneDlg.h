// The main dialog: the status text, OK to install, Cancel to leave.
#pragma once

#include <QDialog>
#include <memory>
#include <string>

#include "FrameOperations.h"
#include "InputBlock.h"
#include "OperatorInterface.h"

class QLabel;
class QMenu;
class QPushButton;

class CQuorvaneDlg : public QDialog, public COperatorInterface {
 public:
  // Window commands, numbered as the platform's system menu numbers them.
  static constexpr unsigned IDM_ABOUT_ENTRY = 0x0010;
  static constexpr unsigned SC_CLOSE = 0xF060;

  // `frame` replaces the frame target's operations (for tests).
  explicit CQuorvaneDlg(QWidget* parent = nullptr, CFrameOperations* frame = nullptr);
  ~CQuorvaneDlg() override;

  // Runs the dialog; IDOK, IDCANCEL, or -1 when there is no template.
  int DoModal();

  void OnOK();
  void OnCancel();
  void OnSysCommand(unsigned nID, long lParam);

  // Appends the About entry after a separator; nothing for an empty text.
  static void AppendAboutEntry(QMenu& menu, const QString& text);
  QMenu* WindowMenu() const { return m_windowMenu; }
  void ShowWindowMenu(const QPoint& globalPos);

  QLabel* StatusControl() const { return m_status; }
  static QFont StatusFont();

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

 private:
  bool OnInitDialog();
  void UpdateData(bool saveAndValidate);

  bool m_built = false;
  QPushButton* m_ok = nullptr;
  QPushButton* m_cancel = nullptr;
  QLabel* m_status = nullptr;
  QMenu* m_windowMenu = nullptr;
  std::unique_ptr<CFrameOperations> m_ownFrame;
  CFrameOperations* m_frame = nullptr;
  CInputBlock m_inputBlock;
};
