/*
 * Lays the box out once, in the constructor; each DoModal then picks the owner afresh and stores
 * it for showEvent, which runs inside exec.
 */
#include "AboutDlg.h"

#include <QKeyEvent>
#include <QPushButton>

#include "AppFramework.h"
#include "HelpKey.h"
#include "Resources.h"

CAboutDlg::CAboutDlg() {
  const res::DialogTemplate* tmpl = res::FindDialog(res::IDD_ABOUT_BOX);
  if (tmpl == nullptr) return;
  const auto controls = framework::BuildDialog(*this, *tmpl);
  // BuildDialog makes a QPushButton only for a Button control, so the template must give IDOK that
  // class; at() throws when the id is absent.
  auto* ok = static_cast<QPushButton*>(controls.at(res::IDOK));
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  ok->setFocus();
  m_built = true;
}

int CAboutDlg::DoModal() {
  if (!m_built) return -1;
  m_owner = framework::BoxOwner();
  framework::AttachToOwner(*this, m_owner);
  // Held until exec has returned; its destructor then enables the owner again.
  const framework::COwnerDisabled disabled(m_owner);
  setWindowIcon(framework::ProgramIcon());
  // Modal to its owner alone: the help window stays usable beside it.
  setWindowModality(Qt::WindowModal);
  return exec() == QDialog::Accepted ? framework::IDOK : framework::IDCANCEL;
}

void CAboutDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  framework::CentreOver(*this, m_owner);
}

void CAboutDlg::keyPressEvent(QKeyEvent* event) {
  if (IsHelpKey(*event)) {
    framework::RequestHelp(res::IDD_ABOUT_BOX, this);
    return;
  }
  // Escape reaches QDialog here, which rejects the box, so DoModal returns IDCANCEL.
  QDialog::keyPressEvent(event);
}
