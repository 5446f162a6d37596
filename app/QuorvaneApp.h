// The application: assembles the program, starts the main dialog once, and
// answers the help command.
#pragma once

#include <QString>
#include <memory>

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
  // ends.
  virtual framework::BOOL InitInstance();

  // What the dialogs and the frame operations are given to stand on: the
  // help command, and the end of the program that signals ask for, which
  // the FTP sessions watch. Removing them closes the help window.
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
  CHelpWindow* HelpWindow() const { return m_help.get(); }
  programend::CProgramEnd* ProgramEnd() const { return m_end.get(); }

  // What a later start of the program asks of this one: the dialog, and
  // any box over it, raised and activated.
  static void ShowOver(QWidget& dlg);

 private:
  QString m_guidePath;
  std::unique_ptr<CHelpWindow> m_help;
  std::unique_ptr<programend::CProgramEnd> m_end;
};

extern CQuorvaneApp theApp;
