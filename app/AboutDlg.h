// The About box: the program's icon, name, version and the maker's notice.
#pragma once

#include <QDialog>

class CAboutDlg : public QDialog {
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);

  // Runs the box over the active window; IDOK, IDCANCEL, or -1 when there is
  // no template.
  int DoModal();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool m_built = false;
};
