// The operator guide in a window of the program's own: it opens whether or
// not the desktop has a web browser, and follows the links inside the guide.
#pragma once

#include <QTextBrowser>
#include <QUrl>
#include <QWidget>

class CHelpWindow : public QWidget {
  Q_OBJECT

 public:
  explicit CHelpWindow(QWidget* parent = nullptr);

  // Shows the guide at `guidePath`, scrolled to `anchor`, opening over
  // `asker`. False, with nothing shown, when the guide cannot be read.
  bool ShowTopic(const QString& guidePath, const QString& anchor, QWidget* asker);

  // The guide as it is shown, and where in it.
  QTextBrowser* View() const { return m_view; }
  QUrl source() const { return m_view->source(); }

 private:
  QTextBrowser* m_view;
};

// The view of the guide. A screen reader gets a document with a caret,
// which it reads line by line as the arrow keys move it: Qt's own text
// browser tells it a label, which it reads as one name.
class CGuideView : public QTextBrowser {
  Q_OBJECT

 public:
  explicit CGuideView(QWidget* parent);
};
