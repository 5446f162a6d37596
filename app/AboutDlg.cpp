#include "AboutDlg.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>

#include "AppFramework.h"
#include "HelpKey.h"
#include "QuorvaneApp.h"
#include "Resources.h"

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  const res::DialogTemplate* tmpl = res::FindDialog(res::IDD_ABOUT_BOX);
  if (tmpl == nullptr) return;
  const auto controls = framework::BuildDialog(*this, *tmpl);
  auto* ok = static_cast<QPushButton*>(controls.at(res::IDOK));
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  ok->setFocus();
  m_built = true;
}

int CAboutDlg::DoModal() {
  if (!m_built) return -1;
  // The owner is the window active now; the box opens centred over it.
  if (parentWidget() == nullptr && QApplication::activeWindow() != nullptr)
    setParent(QApplication::activeWindow(), windowFlags());
  setWindowModality(Qt::ApplicationModal);
  return exec() == QDialog::Accepted ? framework::IDOK : framework::IDCANCEL;
}

void CAboutDlg::keyPressEvent(QKeyEvent* event) {
  if (IsHelpKey(*event)) {
    theApp.OnHelp(res::IDD_ABOUT_BOX);
    return;
  }
  QDialog::keyPressEvent(event);
}
