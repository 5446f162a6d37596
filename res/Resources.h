// The program's resources as data: dialog templates, the string table, the
// version record. Positions and sizes are in dialog units.
#pragma once

#include <cstdint>
#include <span>

namespace res {

inline constexpr int IDD_ABOUT_BOX = 100;
inline constexpr int IDS_ABOUT_ENTRY = 101;
inline constexpr int IDD_MAIN_DIALOG = 102;
inline constexpr int IDI_MAIN_ICON = 128;
inline constexpr int IDC_STATUS_TEXT = 1000;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDC_STATIC = -1;

// Window and control styles that the layout reads.
inline constexpr std::uint32_t WS_TABSTOP = 0x00010000;
inline constexpr std::uint32_t WS_GROUP = 0x00020000;
inline constexpr std::uint32_t BS_DEFPUSHBUTTON = 0x0001;
inline constexpr std::uint32_t SS_TYPEMASK = 0x001F;
inline constexpr std::uint32_t SS_LEFT = 0x0000;
inline constexpr std::uint32_t SS_CENTER = 0x0001;
inline constexpr std::uint32_t SS_ICON = 0x0003;
inline constexpr std::uint32_t SS_NOPREFIX = 0x0080;

enum class ControlClass : std::uint8_t { Button, Static };

struct ControlTemplate {
  int id;
  ControlClass kind;
  const char* text;  // for an SS_ICON static: unused, the icon is `icon`
  int x, y, cx, cy;
  std::uint32_t style;
  int icon = 0;
};

struct DialogTemplate {
  int id;
  const char* caption;
  int x, y, cx, cy;
  const char* fontFace;
  int fontPoints;
  std::uint32_t style;
  std::uint32_t exStyle;
  std::span<const ControlTemplate> controls;
};

// A template by number; nullptr when there is none.
const DialogTemplate* FindDialog(int id);

// A string of the string table; the empty text when there is none.
const char* String(int id);

struct VersionRecord {
  const char* fileVersion;      // "1, 0, 0, 1"
  const char* productVersion;
  const char* companyName;
  const char* fileDescription;
  const char* internalName;
  const char* legalCopyright;
  const char* legalTrademarks;
  const char* originalFilename;
  const char* productName;
};
const VersionRecord& Version();

// The preparing text that the main dialog shows when it opens.
inline constexpr char kPreparingText[] =
    "Preparing to Install the new Kernal on the Frame.\n"
    "Be sure to restart the frame in position 1.\n"
    "Press OK to continue.";

// The status font: face and character cell height in pixels.
inline constexpr char kStatusFontFace[] = "Arial";
inline constexpr int kStatusFontCellHeight = 20;

}  // namespace res
