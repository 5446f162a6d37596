// What the install sequence needs from the operator's side: the dialog's
// status text and boxes, and the process.
#pragma once

#include <string>

// Answers of a confirmation box.
inline constexpr int kAnswerOk = 1;
inline constexpr int kAnswerCancel = 2;

class COperatorInterface {
 public:
  virtual ~COperatorInterface() = default;

  // Replaces the status text; it is on the screen when this returns.
  virtual void SetStatusText(const std::string& text) = 0;
  // A box with OK and Cancel; kAnswerCancel when the operator cancelled.
  virtual int Confirm(const std::string& text) = 0;
  // A box with OK alone; returns when it is closed.
  virtual void Tell(const std::string& text) = 0;
  // Ends the dialog as accepted.
  virtual void CloseDialog() = 0;
  // The program's path as started, then every argument, as one text.
  virtual std::string CommandLine() = 0;
  // Ends the process at once with exit status 0.
  virtual void Quit() = 0;
};
