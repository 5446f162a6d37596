#include "HelpWindow.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFile>
#include <QKeySequence>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QWindow>

#include "AppFramework.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 560;

// The guide to assistive technology: a document whose text and caret are
// those of the view.
class CGuideAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit CGuideAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Document) {}

  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.readOnly = true;
    s.multiLine = true;
    s.selectableText = true;
    return s;
  }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && View()->document() != nullptr) {
      QString title = View()->documentTitle();
      if (!title.isEmpty()) return title;
    }
    return QAccessibleWidget::text(t);
  }

  // QAccessibleTextInterface
  void selection(int selectionIndex, int* startOffset, int* endOffset) const override {
    *startOffset = *endOffset = 0;
    const QTextCursor c = View()->textCursor();
    if (selectionIndex != 0 || !c.hasSelection()) return;
    *startOffset = c.selectionStart();
    *endOffset = c.selectionEnd();
  }
  int selectionCount() const override { return View()->textCursor().hasSelection() ? 1 : 0; }
  void addSelection(int startOffset, int endOffset) override { setSelection(0, startOffset, endOffset); }
  void removeSelection(int) override {
    QTextCursor c = View()->textCursor();
    c.clearSelection();
    View()->setTextCursor(c);
  }
  void setSelection(int, int startOffset, int endOffset) override {
    QTextCursor c = View()->textCursor();
    c.setPosition(startOffset);
    c.setPosition(endOffset, QTextCursor::KeepAnchor);
    View()->setTextCursor(c);
  }
  int cursorPosition() const override { return View()->textCursor().position(); }
  void setCursorPosition(int position) override {
    QTextCursor c = View()->textCursor();
    c.setPosition(position);
    View()->setTextCursor(c);
  }
  QString text(int startOffset, int endOffset) const override {
    QTextCursor c(View()->document());
    c.setPosition(startOffset);
    c.setPosition(endOffset, QTextCursor::KeepAnchor);
    // Paragraph separators as line feeds, as a reader expects them.
    return c.selectedText().replace(QChar::ParagraphSeparator, QLatin1Char('\n'))
        .replace(QChar::LineSeparator, QLatin1Char('\n'));
  }
  int characterCount() const override { return View()->document()->characterCount() - 1; }
  QRect characterRect(int offset) const override {
    QTextCursor c(View()->document());
    c.setPosition(offset);
    QRect r = View()->cursorRect(c);
    r.setWidth(qMax(r.width(), QFontMetrics(View()->font()).averageCharWidth()));
    return QRect(View()->viewport()->mapToGlobal(r.topLeft()), r.size());
  }
  int offsetAtPoint(const QPoint& point) const override {
    return View()->cursorForPosition(View()->viewport()->mapFromGlobal(point)).position();
  }
  void scrollToSubstring(int startIndex, int endIndex) override {
    QTextCursor c(View()->document());
    c.setPosition(startIndex);
    c.setPosition(endIndex, QTextCursor::KeepAnchor);
    View()->setTextCursor(c);
    View()->ensureCursorVisible();
  }
  // One run of no attributes over the whole text: a reader splits the
  // text it reads at the runs, and an empty run loses it a character.
  QString attributes(int, int* startOffset, int* endOffset) const override {
    *startOffset = 0;
    *endOffset = characterCount();
    return {};
  }
  // Lines as they are laid out on the screen, which the caret moves by.
  QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int* startOffset,
                       int* endOffset) const override {
    if (type != QAccessible::LineBoundary)
      return QAccessibleTextInterface::textAtOffset(offset, type, startOffset, endOffset);
    LineAt(offset, startOffset, endOffset);
    return text(*startOffset, *endOffset);
  }
  QString textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int* startOffset,
                           int* endOffset) const override {
    if (type != QAccessible::LineBoundary)
      return QAccessibleTextInterface::textBeforeOffset(offset, type, startOffset, endOffset);
    int start = 0;
    int end = 0;
    LineAt(offset, &start, &end);
    if (start == 0) {
      *startOffset = *endOffset = -1;
      return {};
    }
    LineAt(start - 1, startOffset, endOffset);
    return text(*startOffset, *endOffset);
  }
  QString textAfterOffset(int offset, QAccessible::TextBoundaryType type, int* startOffset,
                          int* endOffset) const override {
    if (type != QAccessible::LineBoundary)
      return QAccessibleTextInterface::textAfterOffset(offset, type, startOffset, endOffset);
    int start = 0;
    int end = 0;
    LineAt(offset, &start, &end);
    if (end >= characterCount()) {
      *startOffset = *endOffset = -1;
      return {};
    }
    LineAt(end, startOffset, endOffset);
    return text(*startOffset, *endOffset);
  }

  // A document of its own: no child stands for the viewport, which would
  // claim the view's focus as its own.
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }

 private:
  QTextBrowser* View() const { return static_cast<QTextBrowser*>(widget()); }

  // The laid-out line that holds `offset`, with the line break after it.
  void LineAt(int offset, int* startOffset, int* endOffset) const {
    const int count = characterCount();
    offset = qBound(0, offset, count);
    const QTextBlock block = View()->document()->findBlock(offset);
    *startOffset = block.position();
    *endOffset = qMin(block.position() + block.length(), count);
    const QTextLayout* layout = block.layout();
    if (layout == nullptr || layout->lineCount() == 0) return;
    const QTextLine line = layout->lineForTextPosition(qMin(offset - block.position(), block.length() - 1));
    if (!line.isValid()) return;
    *startOffset = block.position() + line.textStart();
    if (line.lineNumber() + 1 < layout->lineCount())
      *endOffset = block.position() + line.textStart() + line.textLength();
  }
};

// The guide's window, to assistive technology: a window with a title,
// which a reader names as it becomes active.
class CGuideWindowAccessible : public QAccessibleWidget {
 public:
  explicit CGuideWindowAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Window) {}
};

QAccessibleInterface* GuideAccessibleFactory(const QString& className, QObject* object) {
  if (object == nullptr || !object->isWidgetType()) return nullptr;
  if (className == QLatin1String("CGuideView")) return new CGuideAccessible(static_cast<QWidget*>(object));
  if (className == QLatin1String("CHelpWindow")) return new CGuideWindowAccessible(static_cast<QWidget*>(object));
  return nullptr;
}

}  // namespace

CGuideView::CGuideView(QWidget* parent) : QTextBrowser(parent) {
  static const bool factoryInstalled = [] {
    QAccessible::installFactory(&GuideAccessibleFactory);
    return true;
  }();
  (void)factoryInstalled;
  // A caret that the arrow keys move, line by line, as well as the links.
  setTextInteractionFlags(Qt::TextBrowserInteraction | Qt::TextSelectableByKeyboard);
  // Links leave the guide for nothing outside it.
  setOpenExternalLinks(false);
  setOpenLinks(true);
}

CHelpWindow::CHelpWindow(QWidget* parent) : QWidget(parent), m_view(new CGuideView(this)) {
  setWindowFlags(Qt::Window);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_view);
  setWindowIcon(framework::ProgramIcon());
  resize(kWidth, kHeight);
  for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
    auto* shortcut = new QShortcut(keys, this);
    connect(shortcut, &QShortcut::activated, this, &QWidget::close);
  }
  // Made while this was a plain widget still: made anew as the window.
  if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(this);
      made != nullptr && made->role() != QAccessible::Window)
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

bool CHelpWindow::ShowTopic(const QString& guidePath, const QString& anchor, QWidget* asker) {
  QFile guide(guidePath);
  if (guidePath.isEmpty() || !guide.open(QIODevice::ReadOnly) || guide.read(1).isEmpty()) return false;
  QUrl url = QUrl::fromLocalFile(guidePath);
  url.setFragment(anchor);
  // Reloaded at each request: the guide may have been replaced meanwhile.
  if (m_view->source().matches(url, QUrl::RemoveFragment)) m_view->reload();
  m_view->setSource(url);
  m_view->scrollToAnchor(anchor);
  // The caret where the topic begins, for a reader that starts there.
  const QTextCursor top = m_view->cursorForPosition(QPoint(0, 0));
  m_view->setTextCursor(top);
  setWindowTitle(m_view->documentTitle());
  // A window of its own, not the asker's: the About box, modal to the main
  // dialog, then holds the guide back no more than the main dialog does.
  if (!isVisible()) framework::CentreOver(*this, asker);
  show();
  raise();
  activateWindow();
  m_view->setFocus(Qt::ActiveWindowFocusReason);
  return true;
}
