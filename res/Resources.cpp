/*
 * Dialogs, controls and the version record are constant tables here, and the lookups at the end
 * hand out pointers and references into this static data, so callers never free what they get.
 */
#include "Resources.h"

namespace res {
namespace {

// The low style bits depend on the class: 1 is BS_DEFPUSHBUTTON on OK but SS_CENTER on the status
// text.
constexpr ControlTemplate kMainControls[] = {
    {IDOK, ControlClass::Button, "OK", 62, 150, 50, 14, 0x50010001},
    {IDCANCEL, ControlClass::Button, "Cancel", 207, 150, 50, 14, 0x50010000},
    {IDC_STATUS_TEXT, ControlClass::Static, "Text", 35, 65, 230, 55, 0x50020001},
};

// The statics share IDC_STATIC, so that id singles out none. 0x50000003 & SS_TYPEMASK is 3,
// SS_ICON: the first draws `icon`.
constexpr ControlTemplate kAboutControls[] = {
    {IDC_STATIC, ControlClass::Static, "", 11, 17, 20, 20, 0x50000003, IDI_MAIN_ICON},
    {IDC_STATIC, ControlClass::Static, "Quorvane Version 1.1 Built 10/18/00 15:30", 35, 10, 170, 8,
     0x50020080},
    {IDC_STATIC, ControlClass::Static, "Copyright (C) 2000 Quenlisdore", 35, 25, 119, 8, 0x50020000},
    {IDOK, ControlClass::Button, "OK", 215, 5, 50, 14, 0x50030001},
};

// `controls` only views its array, which must therefore have static storage.
constexpr DialogTemplate kMainDialog = {
    IDD_MAIN_DIALOG, "Quorvane", 0, 0, 320, 200, "MS Sans Serif", 8, 0x90C800C0, 0x00040000,
    kMainControls};

constexpr DialogTemplate kAboutBox = {
    IDD_ABOUT_BOX, "About Quorvane", 0, 0, 269, 56, "MS Sans Serif", 8, 0x80C800C0, 0, kAboutControls};

constexpr VersionRecord kVersion = {
    "1, 0, 0, 1",
    "1, 0, 0, 1",
    "",
    "Quorvane MFC Application",
    "Quorvane",
    "Copyright (C) 2000 Quenlisdore",
    "",
    "Quorvane.EXE",
    "Quorvane Application",
};

}  // namespace

const DialogTemplate* FindDialog(int id) {
  if (id == IDD_MAIN_DIALOG) return &kMainDialog;
  if (id == IDD_ABOUT_BOX) return &kAboutBox;
  return nullptr;
}

const char* String(int id) { return id == IDS_ABOUT_ENTRY ? "&About Quorvane..." : ""; }

const VersionRecord& Version() { return kVersion; }

}  // namespace res
