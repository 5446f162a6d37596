// The small framework that the dialogs stand on: the application title, the
// process command line, message boxes, command dispatch and the dialog
// layout from templates.
#pragma once

#include <QString>
#include <functional>
#include <map>
#include <string>

#include "Resources.h"

class QDialog;
class QFont;
class QIcon;
class QPixmap;
class QWidget;

namespace framework {

// Message box types and answers.
inline constexpr unsigned MB_OK = 0x00;
inline constexpr unsigned MB_OKCANCEL = 0x01;
inline constexpr unsigned MB_ICONSTOP = 0x10;
inline constexpr unsigned MB_ICONEXCLAMATION = 0x30;
inline constexpr unsigned MB_TYPEMASK = 0x0F;
inline constexpr unsigned MB_ICONMASK = 0xF0;
// A dialog's or a box's answer is the command of the button that ended it.
using res::IDCANCEL;
using res::IDOK;

inline constexpr char kInternalError[] = "Internal application error.";

// The executable's file name without folder and extension.
QString TitleFromPath(const QString& path);
void SetAppTitle(const QString& title);
const QString& AppTitle();

// argv[0] as the program was started, then every argument, as one text.
void SetCommandLine(int argc, char** argv);
const std::string& CommandLine();

// A message box: the application title as caption, the exclamation icon
// when the type names none, the active window as owner, application-modal.
// Returns IDOK or IDCANCEL.
int AppMessageBox(const std::string& text, unsigned type);

// Runs a command handler; an error that escapes it is reported in a box with
// the stop icon, and the window goes on.
void Dispatch(const std::function<void()>& handler);

// The dialog font and the pixel size of a dialog unit.
QFont DialogFont(const res::DialogTemplate& tmpl);
struct BaseUnits {
  int cx;  // average character width
  int cy;  // character height
};
BaseUnits DialogBaseUnits(const QFont& font);
int DluToPixelsX(int x, const BaseUnits& units);
int DluToPixelsY(int y, const BaseUnits& units);

// Icon 128: its 32 x 32 and 16 x 16 images.
QIcon ProgramIcon();
QPixmap ProgramIconImage(int size);

// Lays a dialog out from its template: caption, fixed client size, the
// controls with their texts, places, styles and tab order. Returns the
// controls by id (static controls that are never addressed share id -1 and
// are not returned).
std::map<int, QWidget*> BuildDialog(QDialog& dialog, const res::DialogTemplate& tmpl);

}  // namespace framework
