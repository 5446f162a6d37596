// The application: assembles the program, starts the main dialog once, and
// answers the help command.
#pragma once

#include <QString>

#include "AppFramework.h"

class CHelpWindow;
class QWidget;
namespace programend {
class CProgramEnd;
}

class CQuorvaneApp {
 public:
  // Topics of the operator guide: this base plus a dialog's template number.
  static constexpr unsigned kHelpTopicBase = 0x20000;
  static constexpr char kHelpFailed[] = "Failed to launch help.";
  // A start whose user runs the program already, with its dialog on
  // another display; %1 is that display.
  static constexpr char kOtherDisplay[] =
      "Quorvane is already running for you on the display %1.\n"
      "Use it there, or end it there and start it here again.";

  CQuorvaneApp();
  virtual ~CQuorvaneApp();

  // Hands the dialog the frame operations, runs it once; the process then
  // ends with ExitStatus().
  virtual framework::BOOL InitInstance();
  // What main() returns: 0, or 128 plus the signal that ended the program.
  int ExitStatus() const { return m_exitStatus; }

  // What the dialogs and the frame operations are given to stand on: the
  // help command, and the end of the program that signals ask for, which
  // the frame operations watch. Removing them closes the help window. Both
  // live from InstallHooks to RemoveHooks, within the life of the
  // QApplication: the static application object owns no Qt object, so
  // that nothing of Qt is destroyed after Qt's own globals, however the
  // process ends (the window system's loss ends it with exit(1)).
  void InstallHooks();
  void RemoveHooks();

  // The help command: the operator guide at the topic of the dialog, in the
  // program's own help window, which later requests reuse.
  void OnHelp(int templateId, QWidget* asker);
  static QString TopicAnchor(unsigned topic);
  // The guide: beside the executable (a build tree), or where the package
  // puts it; `path` in its place when not empty.
  QString GuidePath() const;
  void SetGuidePath(const QString& path) { m_guidePath = path; }
  CHelpWindow* HelpWindow() const { return m_help; }

  // What a later start of the program asks of this one: the dialog, and
  // any box over it, raised and activated.
  static void ShowOver(QWidget& dlg);

 private:
  QString m_guidePath;
  CHelpWindow* m_help = nullptr;
  programend::CProgramEnd* m_end = nullptr;
  int m_exitStatus = 0;
};

extern CQuorvaneApp theApp;
