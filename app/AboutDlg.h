// The About box: the program's icon, name, version and the maker's notice.
#pragma once

#include <QDialog>

class CAboutDlg : public QDialog {
 public:
  CAboutDlg();

  // Runs the box over its owner (framework::BoxOwner), which it disables
  // meanwhile; IDOK, IDCANCEL, or -1 when there is no template.
  int DoModal();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  bool m_built = false;
  QWidget* m_owner = nullptr;
};
