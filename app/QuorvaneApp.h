// The application: starts the main dialog once, and answers the help command.
#pragma once

#include <QUrl>
#include <functional>

using BOOL = int;
inline constexpr BOOL FALSE = 0;
inline constexpr BOOL TRUE = 1;

class CQuorvaneApp {
 public:
  // Topics of the operator guide: this base plus a dialog's template number.
  static constexpr unsigned kHelpTopicBase = 0x20000;
  static constexpr char kHelpFailed[] = "Failed to launch help.";

  using HelpLauncher = std::function<bool(const QUrl&)>;

  CQuorvaneApp() = default;
  virtual ~CQuorvaneApp() = default;

  // Runs the main dialog once; the process then ends.
  virtual BOOL InitInstance();

  // The help command: the operator guide at the topic of the dialog.
  void OnHelp(int templateId);
  static QUrl HelpTopicUrl(unsigned topic);

  // Opens a help URL; the desktop's browser unless replaced.
  void SetHelpLauncher(HelpLauncher launcher) { m_launchHelp = std::move(launcher); }

 private:
  HelpLauncher m_launchHelp;
};

extern CQuorvaneApp theApp;
