// The operator guide in a window of the program's own: it opens whether or
// not the desktop has a web browser, and follows the links inside the guide.
#pragma once

#include <QTextBrowser>

class CHelpWindow : public QTextBrowser {
  Q_OBJECT

 public:
  explicit CHelpWindow(QWidget* parent = nullptr);

  // Shows the guide at `guidePath`, scrolled to `anchor`, opening over
  // `asker`. False, with nothing shown, when the guide cannot be read.
  bool ShowTopic(const QString& guidePath, const QString& anchor, QWidget* asker);
};
