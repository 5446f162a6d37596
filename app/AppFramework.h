// The small framework that the dialogs stand on: the application title, the
// process command line, message boxes, command dispatch and the dialog
// layout from templates.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <string>

#include "Resources.h"

class QDialog;
class QFont;
class QIcon;
class QPixmap;

namespace framework {

// The framework's boolean, kept out of the global namespace, where other
// libraries' macros of the same names live.
using BOOL = int;
inline constexpr BOOL FALSE = 0;
inline constexpr BOOL TRUE = 1;

// Message box types and answers.
inline constexpr unsigned MB_OK = 0x00;
inline constexpr unsigned MB_OKCANCEL = 0x01;
inline constexpr unsigned MB_ICONSTOP = 0x10;
inline constexpr unsigned MB_TYPEMASK = 0x0F;
inline constexpr unsigned MB_ICONMASK = 0xF0;
// A dialog's or a box's answer is the command of the button that ended it.
using res::IDCANCEL;
using res::IDOK;
// A box whose loop the end of the program closed: no button ended it.
inline constexpr int kNoAnswer = 0;

// Raised by a step of a handler that finds the program ending: it unwinds
// the handler to Dispatch, which lets it go without a word. Not a
// std::exception, so that no handler takes it for an error.
struct CEndOfProgram {};

inline constexpr char kInternalError[] = "Internal application error.";

// The executable's file name without folder and extension.
QString TitleFromPath(const QString& path);
void SetAppTitle(const QString& title);
const QString& AppTitle();

// argv[0] as the program was started, then every argument, as one text.
void SetCommandLine(int argc, char** argv);
const std::string& CommandLine();

// The owner of a box that opens now: the program's active dialog; when
// none of its dialogs is active (the operator is in the guide or in another
// program), the dialog that is open: a modal box, else the main dialog.
// Null before any.
QWidget* BoxOwner();

// While a box is open, its owner is disabled, as the platform's modal boxes
// disable theirs: nothing reaches it, an accessibility client's press
// included. Enabled again however the box ends, with the focus back on the
// control that had it (disabling a window takes the focus from its
// controls); an owner that was disabled already stays so.
class COwnerDisabled {
 public:
  explicit COwnerDisabled(QWidget* owner);
  ~COwnerDisabled();
  COwnerDisabled(const COwnerDisabled&) = delete;
  COwnerDisabled& operator=(const COwnerDisabled&) = delete;

 private:
  QPointer<QWidget> m_owner;
  QPointer<QWidget> m_focus;
};

// Makes `box` a window of `owner` for the window system (kept above it,
// and modal to it where the box is window-modal) without being its child,
// so that disabling the owner leaves the box enabled.
void AttachToOwner(QWidget& box, QWidget* owner);
// Centres the frame of `box` over the frame of `owner`; with no owner, on
// the work area of its screen.
void CentreOver(QWidget& box, const QWidget* owner);
// Keeps a window of one size out of the maximised state, which it is put
// in when a maximise is asked for all the same: under Wayland the toolkit
// draws the window's title bar, with a maximise button on every window.
void KeepUnmaximised(QWidget& window);

// A message box: the application title as caption and the program icon,
// the exclamation icon when the type names none, BoxOwner() as owner,
// which takes no input while it is open; the program's other windows (the
// guide) do. F1 in it shows the owner's topic. Returns IDOK or IDCANCEL;
// kNoAnswer when the end of the program closed it.
int AppMessageBox(const std::string& text, unsigned type);
// What a screen reader says for a box's icon.
inline constexpr char kWarningName[] = "Warning";
inline constexpr char kErrorName[] = "Error";
// And for the program's icon in a dialog.
inline constexpr char kProgramIconName[] = "Quorvane";

// The help command: the operator guide at the topic of the dialog whose
// template is `templateId`, asked for from `asker`. The application
// installs the handler; with none, nothing happens.
using HelpHandler = std::function<void(int templateId, QWidget* asker)>;
void SetHelpHandler(HelpHandler handler);
void RequestHelp(int templateId, QWidget* asker);

// Runs a command handler; an error that escapes it is reported in a box with
// the stop icon, and the window goes on. The end of the program
// (CEndOfProgram) is no error: the handler simply stops.
void Dispatch(const std::function<void()>& handler);

// How much larger than usual the desktop's font is (QApplication::font(),
// at the screen's dots per inch); 1 for a usual or smaller one. The dialogs
// grow with it, fonts and layout alike.
double DesktopFontScale();
// A size in pixels of the templates' own, grown so.
int ScaledPixels(int pixels);

// The dialog font, grown with the desktop's, and the pixel size of a
// dialog unit.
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
// The property in which BuildDialog keeps a dialog's template number.
inline constexpr char kTemplateProperty[] = "templateId";
std::map<int, QWidget*> BuildDialog(QDialog& dialog, const res::DialogTemplate& tmpl);

}  // namespace framework
