// The dialogs in process, on Qt's offscreen platform, with real widgets.
#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QScrollBar>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <QtTest>
#include <QProcess>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <QElapsedTimer>
#include <atomic>
#include <cstring>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "AboutDlg.h"
#include "AppFramework.h"
#include "FrameTarget.h"
#include "HelpWindow.h"
#include <QTextBlock>
#include <QTextFragment>
#include "InstallDoubles.h"
#include "InstallSequence.h"
#include "QuorvaneApp.h"
#include "QuorvaneDlg.h"
#include "Resources.h"
#include "SessionError.h"
#include "SingleInstance.h"
#include "TestSupport.h"
#include "WorkerOperations.h"

// Qt 6.8's QTRY_VERIFY and QTRY_COMPARE narrow their own time-out, a long,
// to an int inside their expansion, which the warnings here make an error.
// The same waits (five seconds, with events processed meanwhile) through
// qWaitFor, which converts nothing, on every Qt 6 this builds with.
#undef QTRY_VERIFY
#define QTRY_VERIFY(expr) QVERIFY(QTest::qWaitFor([&] { return static_cast<bool>(expr); }))
#undef QTRY_COMPARE
#define QTRY_COMPARE(actual, expected)                             \
  do {                                                             \
    (void)QTest::qWaitFor([&] { return (actual) == (expected); }); \
    QCOMPARE(actual, expected);                                    \
  } while (false)

namespace {

// A session bus of the test's own, gone with it.
class PrivateBus {
 public:
  PrivateBus() {
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (m_daemon.waitForStarted() && m_daemon.waitForReadyRead(10000))
      m_address = QString::fromLocal8Bit(m_daemon.readLine()).trimmed();
  }
  ~PrivateBus() {
    m_daemon.terminate();
    m_daemon.waitForFinished();
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  bool Up() const { return !m_address.isEmpty(); }
  const QString& Address() const { return m_address; }

 private:
  QProcess m_daemon;
  QString m_address;
};

// A later start of the program on `display`, in a thread of its own, as it
// would be in a process of its own: the running copy answers on this one.
CSingleInstance::Claim LaterStart(const QString& address, const QString& display, QString* otherDisplay) {
  std::atomic<bool> done{false};
  auto claim = CSingleInstance::Claim::Unguarded;
  std::thread start([&] {
    CSingleInstance later({address}, display);
    claim = later.Take();
    *otherDisplay = later.OtherCopysDisplay();
    done = true;
  });
  (void)QTest::qWaitFor([&] { return done.load(); }, 20000);
  start.join();
  return claim;
}

// No window of the program active, as when the operator works in another
// program. Qt 6.5 deprecates QApplication::setActiveWindow for activating a
// window; for making none active there is no other call.
void NoActiveWindow() {
  QT_WARNING_PUSH
  QT_WARNING_DISABLE_DEPRECATED
  QApplication::setActiveWindow(nullptr);
  QT_WARNING_POP
}

// What a message box showed, and the answer given to it.
struct SeenBox {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
};

// Answers the message boxes that open, in turn, from a timer: each answer
// acts on the box (click a button, press a key, close it).
class BoxAnswerer : public QObject {
 public:
  using Answer = std::function<void(QMessageBox*)>;
  explicit BoxAnswerer(std::vector<Answer> answers) : m_answers(std::move(answers)) {
    connect(&m_timer, &QTimer::timeout, this, &BoxAnswerer::Poll);
    m_timer.start(5);
  }
  std::vector<SeenBox> seen;

 private:
  void Poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // A box is marked once answered: the next one may open at the same
    // address.
    if (box == nullptr || box->property(kAnswered).toBool() || !box->isVisible() || m_next >= m_answers.size())
      return;
    box->setProperty(kAnswered, true);
    seen.push_back({box->windowTitle(), box->text(), box->icon(), box->standardButtons()});
    m_answers[m_next++](box);
  }
  QTimer m_timer;
  std::vector<Answer> m_answers;
  std::size_t m_next = 0;
  static constexpr char kAnswered[] = "answeredByTest";
};

void Click(QMessageBox* box, QMessageBox::StandardButton which) { box->button(which)->click(); }
const BoxAnswerer::Answer kOk = [](QMessageBox* b) { Click(b, QMessageBox::Ok); };
const BoxAnswerer::Answer kCancel = [](QMessageBox* b) { Click(b, QMessageBox::Cancel); };

// Runs `act` on the About box once it is open, for as long as it lives.
class AboutWatcher {
 public:
  explicit AboutWatcher(std::function<void(CAboutDlg*)> act) : m_act(std::move(act)) {
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      auto* about = dynamic_cast<CAboutDlg*>(QApplication::activeModalWidget());
      if (about == nullptr || !about->isVisible()) return;
      m_timer.stop();
      m_act(about);
    });
    m_timer.start(5);
  }

 private:
  QTimer m_timer;
  std::function<void(CAboutDlg*)> m_act;
};

// A frame that does as it is told and counts its checks. With `hold`, the
// check step lasts until the test lets it go: the operations run on a
// worker thread, and the test acts on the dialog meanwhile.
class ScriptedFrame : public CFrameOperations {
 public:
  bool LookUpAddress() override { return CFrameResults::kLookUpDone; }
  int CheckKernel() override {
    ++checks;
    if (hold) {
      inCheck = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (fails) throw CSessionError();
    return CFrameResults::kCheckFound;
  }
  bool NewKernelReadable() override { return true; }
  int DeleteKernel() override { return CFrameResults::kDeleteDone; }
  int WriteKernel() override { return CFrameResults::kWriteDone; }
  int LockFrame() override { return CFrameResults::kLockTaken; }
  void UnlockFrame() override {}
  std::string FrameAddress() override { return "127.0.0.1"; }
  std::atomic<int> checks{0};
  bool fails = false;
  bool hold = false;
  std::atomic<bool> inCheck{false};
  std::atomic<bool> release{false};
};

// Runs `act` on the dialog's thread once the held check step has begun,
// then lets the step end.
class DuringCheck {
 public:
  DuringCheck(ScriptedFrame& frame, std::function<void()> act) : m_frame(frame), m_act(std::move(act)) {
    m_frame.hold = true;
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      if (!m_frame.inCheck) return;
      m_timer.stop();
      m_act();
      m_frame.release = true;
    });
    m_timer.start(5);
  }

 private:
  ScriptedFrame& m_frame;
  std::function<void()> m_act;
  QTimer m_timer;
};

QPushButton* Button(QWidget& dlg, const char* text) {
  for (auto* b : dlg.findChildren<QPushButton*>())
    if (b->text() == QLatin1String(text)) return b;
  return nullptr;
}

// What a screen reader or an on-screen keyboard does: the button's press
// action through Qt's accessibility interface, and the time it takes to act.
void AccessiblePress(QWidget* button) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(button);
  QVERIFY(a != nullptr && a->actionInterface() != nullptr);
  a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  QTest::qWait(250);
}

// Whether the keys sent to a window from the window system reach it, or a
// modal window holds them back.
class KeyWatch : public QObject {
 public:
  explicit KeyWatch(QWidget* w) : m_window(w) { w->installEventFilter(this); }
  bool KeysArrive() {
    m_keys = 0;
    QTest::keyClick(m_window->window()->windowHandle(), Qt::Key_Down);
    return m_keys > 0;
  }

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::KeyPress) ++m_keys;
    return false;
  }

 private:
  QWidget* m_window;
  int m_keys = 0;
};

bool WaitCursor(const QWidget& w) { return w.testAttribute(Qt::WA_SetCursor) && w.cursor().shape() == Qt::WaitCursor; }

bool AccessiblyEnabled(QWidget* w) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
  return a != nullptr && !a->state().disabled;
}

// Counts the paint events a widget gets.
class PaintCount : public QObject {
 public:
  explicit PaintCount(QWidget* w) { w->installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// The statuses told to assistive technology so far, as a reader that gets
// to them now reads them: where Qt has no announcements, each is a
// notification of its own, read for its name.
QStringList Told(const CQuorvaneDlg& dlg) {
  QStringList texts;
  for (QObject* notice : dlg.findChildren<QObject*>(QLatin1String(CQuorvaneDlg::kStatusNoticeName))) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(notice);
    texts << (iface != nullptr && iface->role() == QAccessible::Notification ? iface->text(QAccessible::Name)
                                                                            : QStringLiteral("<not a notification>"));
  }
  return texts;
}

QRect Expected(const framework::BaseUnits& u, int x, int y, int cx, int cy) {
  return {framework::DluToPixelsX(x, u), framework::DluToPixelsY(y, u), framework::DluToPixelsX(cx, u),
          framework::DluToPixelsY(cy, u)};
}

}  // namespace

class TestDialog : public QObject {
  Q_OBJECT

 private:
  ScriptedFrame m_frame;

 private slots:
  void initTestCase() {
    framework::SetAppTitle(QStringLiteral("quorvane"));
    framework::SetCommandLine(0, nullptr);
    theApp.InstallHooks();
  }

  void cleanupTestCase() { theApp.RemoveHooks(); }

  void firstSight() {
    CQuorvaneDlg dlg(m_frame);
    QCOMPARE(dlg.StatusControl()->text(), QString::fromLatin1(res::kPreparingText));
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Quorvane"));
    QLabel* status = dlg.StatusControl();
    QCOMPARE(QFontMetrics(status->font()).height(), 20);
    QCOMPARE(QFontInfo(status->font()).family(), QStringLiteral("Liberation Sans"));
    QVERIFY(status->wordWrap());
    QCOMPARE(status->alignment(), Qt::AlignHCenter | Qt::AlignTop);

    const auto* tmpl = res::FindDialog(res::IDD_MAIN_DIALOG);
    const auto units = framework::DialogBaseUnits(framework::DialogFont(*tmpl));
    QCOMPARE(dlg.size(), QSize(framework::DluToPixelsX(320, units), framework::DluToPixelsY(200, units)));
    auto buttons = dlg.findChildren<QPushButton*>();
    QCOMPARE(buttons.size(), 2);
    QPushButton* ok = buttons[0]->text() == "OK" ? buttons[0] : buttons[1];
    QPushButton* cancel = ok == buttons[0] ? buttons[1] : buttons[0];
    QCOMPARE(ok->geometry(), Expected(units, 62, 150, 50, 14));
    QCOMPARE(cancel->geometry(), Expected(units, 207, 150, 50, 14));
    QCOMPARE(status->geometry(), Expected(units, 35, 65, 230, 55));
    QVERIFY(ok->isDefault());
    QVERIFY(!cancel->isDefault());
    QCOMPARE(QApplication::focusWidget(), ok);
    QCOMPARE(ok->nextInFocusChain(), cancel);
    QVERIFY(!dlg.windowIcon().isNull());
    QCOMPARE(dlg.windowIcon().availableSizes(), (QList<QSize>{QSize(32, 32), QSize(16, 16)}));
  }

  // A larger desktop font makes the dialogs larger, fonts and layout alike,
  // and the texts still fit; at the usual size they are as their templates
  // draw them (firstSight).
  void theDialogsGrowWithTheDesktopFont() {
    const QFont usual = QApplication::font();
    QSize usualMain;
    QSize usualAbout;
    int usualCell = 0;
    int usualLines = 0;
    for (const qreal points : {usual.pointSizeF(), 16.0}) {
      QFont desktop = usual;
      desktop.setPointSizeF(points);
      QApplication::setFont(desktop);
      CQuorvaneDlg dlg(m_frame);
      CAboutDlg about;
      QLabel* status = dlg.StatusControl();
      const int cell = QFontMetrics(status->font()).height();
      // The preparing text wraps into no more lines than at the usual size.
      const int lines = status->heightForWidth(status->width()) / QFontMetrics(status->font()).lineSpacing();
      for (auto* label : about.findChildren<QLabel*>())
        if (!label->text().isEmpty())
          QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <= label->width(), qPrintable(label->text()));
      if (points == usual.pointSizeF()) {
        usualMain = dlg.size();
        usualAbout = about.size();
        usualCell = cell;
        usualLines = lines;
        QCOMPARE(cell, res::kStatusFontCellHeight);
        continue;
      }
      const double scale = 16.0 / 11.0;
      QVERIFY2(cell >= usualCell * scale - 2, qPrintable(QString::number(cell)));
      QVERIFY(dlg.width() >= usualMain.width() * scale * 0.9 && dlg.height() >= usualMain.height() * scale * 0.9);
      QVERIFY(about.width() >= usualAbout.width() * scale * 0.9 && about.height() >= usualAbout.height() * scale * 0.9);
      QVERIFY2(lines <= usualLines, qPrintable(QStringLiteral("%1 > %2").arg(lines).arg(usualLines)));
    }
    QFont back = usual;
    back.setPointSizeF(usual.pointSizeF());
    QApplication::setFont(back);
  }

  // The status font is the largest size whose cell fits the status cell,
  // at the usual desktop font and a larger one, wherever the font that
  // tells the search where to start puts it.
  void theStatusFontIsTheLargestThatFits() {
    const QFont usual = QApplication::font();
    for (const qreal points : {usual.pointSizeF(), 16.0}) {
      QFont desktop = usual;
      desktop.setPointSizeF(points);
      QApplication::setFont(desktop);
      const int cell = framework::ScaledPixels(res::kStatusFontCellHeight);
      QFont largest(QString::fromLatin1(res::kStatusFontFace));
      for (int px = cell; px > 1; --px) {
        largest.setPixelSize(px);
        if (QFontMetrics(largest).height() <= cell) break;
      }
      QFont tiny(QStringLiteral("DejaVu Serif"));
      tiny.setPixelSize(3);
      QFont huge(QStringLiteral("DejaVu Sans Mono"));
      huge.setPixelSize(90);
      for (const QFont& near : {framework::DialogFont(*res::FindDialog(res::IDD_MAIN_DIALOG)), desktop, tiny, huge}) {
        const QFont status = CQuorvaneDlg::StatusFont(near);
        QCOMPARE(status.family(), QString::fromLatin1(res::kStatusFontFace));
        QCOMPARE(status.pixelSize(), largest.pixelSize());
      }
    }
    QFont back = usual;
    back.setPointSizeF(usual.pointSizeF());
    QApplication::setFont(back);
  }

  void windowMenuEndsWithTheAboutEntry() {
    CQuorvaneDlg dlg(m_frame);
    const auto actions = dlg.WindowMenu()->actions();
    QVERIFY(actions.size() >= 3);
    QCOMPARE(actions.first()->text(), QStringLiteral("&Close"));
    QVERIFY(actions[actions.size() - 2]->isSeparator());
    QCOMPARE(actions.last()->text(), QStringLiteral("&About Quorvane..."));
    QCOMPARE(actions.last()->data().toUInt(), CQuorvaneDlg::IDM_ABOUT_ENTRY);

    QMenu empty;
    empty.addAction(QStringLiteral("&Close"));
    CQuorvaneDlg::AppendAboutEntry(empty, QString());
    QCOMPARE(empty.actions().size(), 1);
  }

  // Alt+Space is the window manager's: with none (as here) it does
  // nothing, and presses neither the OK that has the focus nor Cancel.
  void windowMenuOpensOnRightClickAndNotOnAltSpace() {
    CQuorvaneDlg dlg(m_frame);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    int presses = 0;
    for (auto* b : dlg.findChildren<QPushButton*>())
      connect(b, &QPushButton::clicked, [&presses] { ++presses; });
    for (QPushButton* focus : {Button(dlg, "OK"), Button(dlg, "Cancel")}) {
      focus->setFocus();
      QTest::keyClick(dlg.windowHandle(), Qt::Key_Space, Qt::AltModifier);
      QTest::qWait(100);
      QVERIFY(!dlg.WindowMenu()->isVisible());
      QCOMPARE(presses, 0);
      QVERIFY(dlg.isVisible());
    }
    QContextMenuEvent rightClick(QContextMenuEvent::Mouse, QPoint(10, 10), dlg.mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(&dlg, &rightClick);
    QTRY_VERIFY(dlg.WindowMenu()->isVisible());
    dlg.WindowMenu()->hide();
  }

  void systemCommands_data() {
    QTest::addColumn<unsigned>("command");
    QTest::addColumn<bool>("opensAbout");
    QTest::newRow("0x0010") << 0x0010u << true;
    QTest::newRow("0x001F") << 0x001Fu << true;
    QTest::newRow("0x0000") << 0x0000u << false;
    QTest::newRow("0x0020") << 0x0020u << false;
  }

  void systemCommands() {
    QFETCH(unsigned, command);
    QFETCH(bool, opensAbout);
    CQuorvaneDlg dlg(m_frame);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    bool opened = false;
    AboutWatcher watcher([&opened](CAboutDlg* about) {
      opened = true;
      about->reject();
    });
    dlg.OnSysCommand(command, 0);
    QCOMPARE(opened, opensAbout);
    QVERIFY(dlg.isVisible());
  }

  void closeCommandActsAsCancel() {
    CQuorvaneDlg dlg(m_frame);
    QTimer::singleShot(0, &dlg, [&dlg] { dlg.OnSysCommand(CQuorvaneDlg::SC_CLOSE, 0); });
    QCOMPARE(dlg.DoModal(), framework::IDCANCEL);
  }

  void escapeAndCancelEndTheDialog() {
    CQuorvaneDlg dlg(m_frame);
    QTimer::singleShot(0, &dlg, [&dlg] { QTest::keyClick(&dlg, Qt::Key_Escape); });
    QCOMPARE(dlg.DoModal(), framework::IDCANCEL);
    CQuorvaneDlg dlg2(m_frame);
    QTimer::singleShot(0, &dlg2, [&dlg2] {
      for (auto* b : dlg2.findChildren<QPushButton*>())
        if (b->text() == "Cancel") b->click();
    });
    QCOMPARE(dlg2.DoModal(), framework::IDCANCEL);
  }

  void aboutBox_data() {
    QTest::addColumn<int>("how");
    QTest::newRow("OK button") << 0;
    QTest::newRow("Enter") << 1;
    QTest::newRow("Escape") << 2;
    QTest::newRow("close box") << 3;
  }

  void aboutBox() {
    QFETCH(int, how);
    CQuorvaneDlg dlg(m_frame);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    bool checked = false;
    AboutWatcher watcher([&](CAboutDlg* about) {
      QCOMPARE(about->windowTitle(), QStringLiteral("About Quorvane"));
      QVERIFY(qAbs(about->frameGeometry().center().x() - dlg.frameGeometry().center().x()) <= 1);
      QVERIFY(qAbs(about->frameGeometry().center().y() - dlg.frameGeometry().center().y()) <= 1);
      auto* ok = about->findChild<QPushButton*>();
      QTRY_COMPARE(QApplication::focusWidget(), ok);
      QStringList texts;
      for (auto* l : about->findChildren<QLabel*>())
        if (!l->text().isEmpty()) texts << l->text();
      QVERIFY(texts.contains(QStringLiteral("Quorvane Version 1.1 Built 10/18/00 15:30")));
      QCOMPARE(texts.size(), 2);  // the version line and the notice
      QCOMPARE(QApplication::activeModalWidget(), about);
      // The main dialog takes no input while the box is open: keys and
      // clicks that come to its window from the window system go nowhere.
      for (auto* b : dlg.findChildren<QPushButton*>())
        if (b->text() == "Cancel")
          QTest::mouseClick(dlg.windowHandle(), Qt::LeftButton, {}, b->geometry().center());
      QTest::keyClick(dlg.windowHandle(), Qt::Key_Escape);
      QVERIFY(dlg.isVisible());
      checked = true;
      switch (how) {
        case 0: ok->click(); break;
        case 1: QTest::keyClick(about, Qt::Key_Return); break;
        case 2: QTest::keyClick(about, Qt::Key_Escape); break;
        default: about->close(); break;
      }
    });
    dlg.OnSysCommand(CQuorvaneDlg::IDM_ABOUT_ENTRY, 0);
    QVERIFY(checked);
    QCOMPARE(dlg.StatusControl()->text(), QString::fromLatin1(res::kPreparingText));
    // The main dialog takes input again.
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QTest::keyClick(&dlg, Qt::Key_Escape);
    QVERIFY(!dlg.isVisible());
  }

  void helpOpensInTheProgramsOwnWindow() {
    CQuorvaneDlg dlg(m_frame);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    QTest::keyClick(&dlg, Qt::Key_F1);
    CHelpWindow* help = theApp.HelpWindow();
    QVERIFY(help != nullptr);
    QTRY_VERIFY(help->isVisible());
    QCOMPARE(help->source().fragment(), QStringLiteral("topic-20066"));
    QVERIFY(help->source().isLocalFile());
    QCOMPARE(help->windowTitle(), QStringLiteral("Quorvane operator guide"));
    // Links inside the guide are followed: the first one, from the keyboard.
    help->activateWindow();
    QTRY_VERIFY(help->isActiveWindow());
    help->setFocus();
    QTest::keyClick(help->View(), Qt::Key_Tab);
    QTest::keyClick(help->View(), Qt::Key_Return);
    QTRY_COMPARE(help->source().fragment(), QStringLiteral("topic-20064"));
    help->hide();
    for (auto mod : {Qt::ShiftModifier, Qt::ControlModifier, Qt::AltModifier})
      QTest::keyClick(&dlg, Qt::Key_F1, mod);
    QVERIFY(!help->isVisible());

    // In the About box, its own topic, in the same window; the box holds
    // back neither the guide already open nor the guide it opens.
    QTest::keyClick(&dlg, Qt::Key_F1);
    QTRY_VERIFY(help->isVisible());
    KeyWatch keys(help->View());
    AboutWatcher watcher([help, &keys](CAboutDlg* about) {
      QVERIFY(keys.KeysArrive());
      QTest::keyClick(about, Qt::Key_F1);
      QTRY_VERIFY(help->isVisible());
      QCOMPARE(theApp.HelpWindow(), help);
      QCOMPARE(help->source().fragment(), QStringLiteral("topic-20064"));
      QVERIFY(keys.KeysArrive());
      about->accept();
    });
    dlg.OnSysCommand(CQuorvaneDlg::IDM_ABOUT_ENTRY, 0);
    QCOMPARE(theApp.HelpWindow(), help);
    help->hide();

    // A guide that cannot be read is said so.
    testsupport::TempDir dir;
    for (const QString& path : {QString(), QString::fromStdString(dir.File("missing.html")),
                                QString::fromStdString(dir.Path())}) {
      theApp.SetGuidePath(path.isEmpty() ? QStringLiteral("/nonexistent/quorvane.html") : path);
      BoxAnswerer answers({kOk});
      QTest::keyClick(&dlg, Qt::Key_F1);
      QCOMPARE(answers.seen.size(), std::size_t{1});
      QCOMPARE(answers.seen[0].text, QStringLiteral("Failed to launch help."));
      QCOMPARE(answers.seen[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
      QVERIFY(!help->isVisible());
    }
    theApp.SetGuidePath(QString());
  }

  // F1 at a prompt shows the guide, which takes the focus and scrolls while
  // the prompt waits and the main dialog stays disabled; a box that opens
  // meanwhile still belongs to the main dialog.
  void theGuideAtAPrompt() {
    CQuorvaneDlg dlg(m_frame);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    CHelpWindow* help = nullptr;
    bool scrolled = false;
    bool keysArrived = false;
    bool dialogDisabled = false;
    QWidget* secondOwner = nullptr;
    QWidget* prompt = nullptr;
    BoxAnswerer answers({[&](QMessageBox* b) {
                           prompt = b;
                           QTest::keyClick(b, Qt::Key_F1);
                           help = theApp.HelpWindow();
                           QVERIFY(help != nullptr);
                           QTRY_VERIFY(help->isVisible() && help->isActiveWindow());
                           QTRY_COMPARE(QApplication::focusWidget(), help->View());
                           QCOMPARE(help->source().fragment(), QStringLiteral("topic-20066"));
                           KeyWatch keys(help->View());
                           keysArrived = keys.KeysArrive();
                           QScrollBar* bar = help->View()->verticalScrollBar();
                           const int top = bar->value();
                           QTest::keyClick(help->windowHandle(), Qt::Key_PageDown);
                           scrolled = bar->value() > top;
                           dialogDisabled = !dlg.isEnabled();
                           // With the guide active, a further box belongs to the
                           // open one, not to the guide.
                           BoxAnswerer inner({[&](QMessageBox* second) {
                             secondOwner = second->windowHandle()->transientParent() == b->windowHandle() ? b
                                                                                                         : nullptr;
                             Click(second, QMessageBox::Ok);
                           }});
                           framework::AppMessageBox("second", framework::MB_OK);
                           Click(b, QMessageBox::Cancel);
                         }});
    QCOMPARE(framework::AppMessageBox("prompt", framework::MB_OKCANCEL), framework::IDCANCEL);
    QVERIFY(keysArrived);
    QVERIFY(scrolled);
    QVERIFY(dialogDisabled);
    QVERIFY(secondOwner != nullptr);
    QCOMPARE(secondOwner, prompt);
    QVERIFY(dlg.isEnabled());
    help->hide();
  }

  // The guide closes from the keyboard, follows the palette and is a
  // document with a caret to a screen reader.
  void theGuideWindow() {
    CQuorvaneDlg dlg(m_frame);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    for (const auto& keys : {QKeyCombination(Qt::Key_Escape), QKeyCombination(Qt::CTRL, Qt::Key_W)}) {
      QTest::keyClick(&dlg, Qt::Key_F1);
      CHelpWindow* help = theApp.HelpWindow();
      QTRY_VERIFY(help != nullptr && help->isVisible());
      help->activateWindow();
      QTRY_VERIFY(help->isActiveWindow());
      QTest::keyClick(help->View(), keys.key(), keys.keyboardModifiers());
      QTRY_VERIFY(!help->isVisible());
    }
    CHelpWindow* help = theApp.HelpWindow();
    // No colour of the guide's own: text and background are the palette's.
    for (QTextBlock b = help->View()->document()->begin(); b.isValid(); b = b.next())
      for (auto it = b.begin(); !it.atEnd(); ++it) {
        const QTextCharFormat f = it.fragment().charFormat();
        QVERIFY2(!f.hasProperty(QTextFormat::BackgroundBrush), qPrintable(it.fragment().text()));
        QVERIFY2(!f.hasProperty(QTextFormat::ForegroundBrush) || f.isAnchor(), qPrintable(it.fragment().text()));
      }
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(help->View());
    QVERIFY(a != nullptr);
    QCOMPARE(a->role(), QAccessible::Document);
    QAccessibleTextInterface* text = a->textInterface();
    QVERIFY(text != nullptr);
    QVERIFY(text->characterCount() > 100);
    QVERIFY(text->text(0, text->characterCount()).contains(QStringLiteral("Installing a new kernel on the frame")));
    // A reader reads the guide in runs of attributes and in lines: every
    // character is in a run, and the lines, as laid out, hold every
    // character once, in order.
    const int count = text->characterCount();
    for (int offset = 0; offset < count; ++offset) {
      int start = -1;
      int end = -1;
      text->attributes(offset, &start, &end);
      QVERIFY2(start <= offset && offset < end, qPrintable(QStringLiteral("%1: %2-%3").arg(offset).arg(start).arg(end)));
    }
    QString lines;
    int lineCount = 0;
    for (int offset = 0; offset < count; ++lineCount) {
      int start = -1;
      int end = -1;
      lines += text->textAtOffset(offset, QAccessible::LineBoundary, &start, &end);
      QCOMPARE(start, offset);
      QVERIFY(end > start);
      offset = end;
    }
    QCOMPARE(lines, text->text(0, count));
    QVERIFY(lineCount > help->View()->document()->blockCount());
    // The caret moves with the arrow keys, and the reader is told where.
    text->setCursorPosition(0);
    QTest::keyClick(&dlg, Qt::Key_F1);
    QTRY_VERIFY(help->isVisible());
    help->activateWindow();
    QTRY_VERIFY(help->isActiveWindow());
    const int before = text->cursorPosition();
    QTest::keyClick(help->View(), Qt::Key_Down);
    QVERIFY(text->cursorPosition() > before);
    // A window that a reader names, and one object in it with the focus.
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(help);
    QCOMPARE(window->role(), QAccessible::Window);
    QCOMPARE(window->text(QAccessible::Name), QStringLiteral("Quorvane operator guide"));
    QList<QAccessibleInterface*> focused;
    const std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* i) {
      if (i->state().focused) focused << i;
      for (int c = 0; c < i->childCount(); ++c) walk(i->child(c));
    };
    walk(window);
    QCOMPARE(focused.size(), 1);
    QCOMPARE(focused[0]->object(), help->View());
    help->hide();
  }

  // The status text is a label, read with the dialog when it opens.
  // Every window of the program has one size: its least and its largest are
  // the size it has, which the window system is told (Wayland's xdg-shell
  // offers no maximise and no sizing for such a window), none asks for a
  // maximise button, and a maximise asked for all the same (the button
  // that the toolkit's own title bar draws under Wayland) is turned back.
  void everyWindowHasOneSize_data() {
    QTest::addColumn<int>("window");
    QTest::newRow("the main dialog") << 0;
    QTest::newRow("the About box") << 1;
    QTest::newRow("a box with OK") << 2;
    QTest::newRow("a box with OK and Cancel, of many lines") << 3;
  }

  void everyWindowHasOneSize() {
    QFETCH(int, window);
    CQuorvaneDlg dlg(m_frame);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QStringList found;
    const auto look = [&found](QWidget* w) {
      const QWindow* handle = w->windowHandle();
      const bool maximisable = (w->windowFlags() & Qt::WindowMaximizeButtonHint) != 0;
      found << QStringLiteral("%1 min %2x%3 max %4x%5 size %6x%7%8")
                   .arg(w->windowTitle())
                   .arg(handle->minimumWidth()).arg(handle->minimumHeight())
                   .arg(handle->maximumWidth()).arg(handle->maximumHeight())
                   .arg(w->width()).arg(w->height())
                   .arg(maximisable ? QStringLiteral(" maximisable") : QString());
      const QSize size = w->size();
      if (handle->minimumSize() != size || handle->maximumSize() != size || maximisable) return false;
      w->windowHandle()->setWindowStates(Qt::WindowMaximized);
      // The window is asked at once; the widget hears of it as the events
      // come, and is turned back then.
      const bool back = QTest::qWaitFor(
          [w] { return ((w->windowState() | w->windowHandle()->windowStates()) & Qt::WindowMaximized) == 0; }, 2000);
      found << QStringLiteral("%1 maximised: %2, then %3x%4")
                   .arg(w->windowTitle(), back ? QStringLiteral("turned back") : QStringLiteral("stays"))
                   .arg(w->width()).arg(w->height());
      return back && w->size() == size;
    };
    bool oneSize = false;
    if (window == 0) {
      oneSize = look(&dlg);
    } else if (window == 1) {
      AboutWatcher watcher([&](CAboutDlg* about) {
        oneSize = look(about);
        about->accept();
      });
      dlg.OnSysCommand(CQuorvaneDlg::IDM_ABOUT_ENTRY, 0);
    } else {
      BoxAnswerer answers({[&](QMessageBox* b) {
        oneSize = look(b);
        b->button(QMessageBox::Ok)->click();
      }});
      framework::AppMessageBox(window == 2 ? std::string("one line")
                                           : std::string("a line\nand another,\nand a third\n"),
                               window == 2 ? framework::MB_OK : framework::MB_OKCANCEL);
    }
    QVERIFY2(oneSize, qPrintable(found.join(QLatin1String("; "))));
  }

  void theStatusTextIsReadWithTheDialog() {
    CQuorvaneDlg dlg(m_frame);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QAccessibleInterface* status = QAccessible::queryAccessibleInterface(dlg.StatusControl());
    QVERIFY(status != nullptr);
    QCOMPARE(status->role(), QAccessible::StaticText);
    QCOMPARE(status->text(QAccessible::Name), QString::fromLatin1(res::kPreparingText));
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&dlg);
    QCOMPARE(window->role(), QAccessible::Dialog);
    QVERIFY(window->indexOfChild(status) >= 0);
  }

  // Each status is told once, in its own words, however soon the next one
  // follows: here every step is over at once. Each is a notification of its
  // own, and where Qt has announcements the notification announces it: a
  // reader drops a label's announcements that follow each other closely.
  void eachStatusIsToldOnceInItsOwnWords() {
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    static QStringList announced;
    announced.clear();
    QAccessible::installUpdateHandler([](QAccessibleEvent* event) {
      if (event->type() != QAccessible::Announcement) return;
      QAccessibleInterface* source = event->accessibleInterface();
      announced << (source != nullptr && source->role() == QAccessible::Notification
                        ? static_cast<QAccessibleAnnouncementEvent*>(event)->message()
                        : QStringLiteral("<not from a notification>"));
    });
    const auto restore = qScopeGuard([] { QAccessible::installUpdateHandler(nullptr); });
#endif
    ScriptedFrame frame;
    CWorkerOperations worker(frame);
    CQuorvaneDlg dlg(worker);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    QStringList toldAtTheEnd;
    BoxAnswerer answers({kOk, [&](QMessageBox* b) {
                           toldAtTheEnd = Told(dlg);
                           Click(b, QMessageBox::Ok);
                         }});
    QTimer::singleShot(0, Button(dlg, "OK"), &QAbstractButton::click);
    QCOMPARE(dlg.DoModal(), framework::IDOK);
    const QStringList statuses{QString::fromLatin1(install::kStatusAddress),
                               QString::fromLatin1(install::kStatusCheck),
                               QString::fromLatin1(install::kStatusDelete),
                               QString::fromLatin1(install::kStatusWrite)};
    QCOMPARE(toldAtTheEnd, statuses);
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    QCOMPARE(announced, statuses);
#endif
  }

  // Whatever closed the box, the focus is back on the main dialog's OK.
  void theFocusIsBackOnOkAfterEachBox_data() {
    QTest::addColumn<int>("box");
    QTest::newRow("About box, OK") << 0;
    QTest::newRow("About box, Escape") << 1;
    QTest::newRow("Failed to launch help.") << 2;
    QTest::newRow("the box with the stop icon") << 3;
  }

  void theFocusIsBackOnOkAfterEachBox() {
    QFETCH(int, box);
    ScriptedFrame frame;
    frame.fails = true;
    CWorkerOperations worker(frame);
    CQuorvaneDlg dlg(worker);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    QPushButton* ok = Button(dlg, "OK");
    if (box == 2) theApp.SetGuidePath(QStringLiteral("/nonexistent/quorvane.html"));
    for (int run = 0; run < 20; ++run) {
      QTRY_COMPARE(QApplication::focusWidget(), ok);
      switch (box) {
        case 0:
        case 1: {
          AboutWatcher watcher([box](CAboutDlg* about) {
            QTest::keyClick(about, box == 0 ? Qt::Key_Return : Qt::Key_Escape);
          });
          dlg.OnSysCommand(CQuorvaneDlg::IDM_ABOUT_ENTRY, 0);
          break;
        }
        case 2: {
          BoxAnswerer answers({kOk});
          QTest::keyClick(&dlg, Qt::Key_F1);
          QCOMPARE(answers.seen.size(), std::size_t{1});
          break;
        }
        default: {
          BoxAnswerer answers({kOk, kOk});
          QTest::keyClick(&dlg, Qt::Key_Return);
          QTRY_COMPARE(answers.seen.size(), std::size_t{2});
          QCOMPARE(answers.seen[1].icon, QMessageBox::Critical);
          break;
        }
      }
      QTRY_COMPARE(QApplication::activeWindow(), &dlg);
      QTRY_COMPARE(QApplication::focusWidget(), ok);
    }
    theApp.SetGuidePath(QString());
  }

  void messageBoxes() {
    const std::string text = "first line\nsecond line\n";
    {
      BoxAnswerer answers({[](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Escape); }});
      QCOMPARE(framework::AppMessageBox(text, framework::MB_OKCANCEL), framework::IDCANCEL);
      QCOMPARE(answers.seen.at(0).title, QStringLiteral("quorvane"));
      QCOMPARE(answers.seen[0].text, QString::fromStdString(text));
      QCOMPARE(answers.seen[0].icon, QMessageBox::Warning);
      QCOMPARE(answers.seen[0].buttons, QMessageBox::Ok | QMessageBox::Cancel);
    }
    {
      BoxAnswerer answers({[](QMessageBox* b) { b->close(); }});
      QCOMPARE(framework::AppMessageBox(text, framework::MB_OKCANCEL), framework::IDCANCEL);
    }
    {
      BoxAnswerer answers({kOk});
      QCOMPARE(framework::AppMessageBox(text, framework::MB_OKCANCEL), framework::IDOK);
    }
    {
      BoxAnswerer answers({[](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Return); }});
      QCOMPARE(framework::AppMessageBox(text, framework::MB_OK), framework::IDOK);
      QCOMPARE(answers.seen.at(0).buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
      QCOMPARE(answers.seen[0].icon, QMessageBox::Warning);
    }
    {
      BoxAnswerer answers({kOk});
      framework::AppMessageBox("stop", framework::MB_OK | framework::MB_ICONSTOP);
      QCOMPARE(answers.seen.at(0).icon, QMessageBox::Critical);
    }
  }

  void applicationTitle_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("installed") << "/usr/bin/quorvane" << "quorvane";
    QTest::newRow("dotted folder") << "/opt/v1.2/quorvane" << "quorvane";
    QTest::newRow("copy") << "/home/op/upd" << "upd";
    QTest::newRow("extension") << "/mnt/c/Tools/Quorvane.exe" << "Quorvane";
    QTest::newRow("two dots") << "/x/a.b.c" << "a.b";
  }

  void applicationTitle() {
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(framework::TitleFromPath(path), title);
  }

  void escapedErrorLeavesTheDialogOpen() {
    ScriptedFrame frame;
    frame.fails = true;
    // Raised on the worker, reported on the dialog's thread.
    CWorkerOperations worker(frame);
    CQuorvaneDlg dlg(worker);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    QPushButton* ok = nullptr;
    for (auto* b : dlg.findChildren<QPushButton*>())
      if (b->text() == "OK") ok = b;
    {
      BoxAnswerer answers({kOk, kOk});
      ok->click();
      QCOMPARE(answers.seen.size(), std::size_t{2});
      QCOMPARE(answers.seen[0].text, QString::fromLatin1(install::kRestartPrompt));
      QCOMPARE(answers.seen[1].text, QString::fromLatin1(CSessionError().what()));
      QCOMPARE(answers.seen[1].icon, QMessageBox::Critical);
      QCOMPARE(answers.seen[1].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }
    QVERIFY(dlg.isVisible());
    QCOMPARE(dlg.StatusControl()->text(), QString::fromLatin1(install::kStatusCheck));
    {
      // A further OK starts again from the prompts.
      BoxAnswerer answers({kOk, kOk});
      ok->click();
      QCOMPARE(answers.seen.at(0).text, QString::fromLatin1(install::kRestartPrompt));
    }
    // The dialog takes input again: Escape ends it.
    QTest::keyClick(&dlg, Qt::Key_Escape);
    QVERIFY(!dlg.isVisible());
  }

  void statusTextOnScreenWhileAStepBlocks() {
    testsupport::TempDir drive;
    testsupport::WriteFile(drive.File("zarnovek.bin"), "new kernel");
    testsupport::ScopedEnv driveEnv("QUORVANE_DRIVE_A", drive.Path().c_str());
    testsupport::FrameSimulator sim("both", {"--delay", "2", "--delay-command", "NLST"});
    CFrameTarget target = testsupport::FrameAt(sim.Address());
    // The address step reads the store; this frame's address is set already.
    testsupport::KnownAddress frame(target);
    CWorkerOperations worker(frame);

    CQuorvaneDlg dlg(worker);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QScreen* screen = dlg.windowHandle()->screen();
    const QImage before = screen->grabWindow(dlg.winId()).toImage();

    QImage during;
    QImage renderedDuring;
    QString textDuring;
    bool cancelIgnored = false;
    bool buttonsDisabled = false;
    QTimer grab;
    grab.setSingleShot(true);
    connect(&grab, &QTimer::timeout, [&] {
      textDuring = dlg.StatusControl()->text();
      during = screen->grabWindow(dlg.winId()).toImage();
      renderedDuring = dlg.grab().toImage().convertToFormat(during.format());
      // The dialog takes no input while the step runs: Cancel does nothing.
      buttonsDisabled = !Button(dlg, "OK")->isEnabled() && !Button(dlg, "Cancel")->isEnabled();
      QTest::mouseClick(dlg.windowHandle(), Qt::LeftButton, {}, Button(dlg, "Cancel")->geometry().center());
      QTest::keyClick(&dlg, Qt::Key_Escape);
      cancelIgnored = dlg.isVisible();
    });
    BoxAnswerer answers({[&](QMessageBox* b) {
                           grab.start(700);  // inside the delayed listing
                           Click(b, QMessageBox::Ok);
                         },
                         kOk});
    dlg.OnOK();
    QCOMPARE(textDuring, QString::fromLatin1(install::kStatusCheck));
    QVERIFY(!during.isNull());
    QVERIFY(during != before);
    QVERIFY(cancelIgnored);
    QVERIFY(buttonsDisabled);
    // What the screen showed during the step is the dialog with its new text.
    QCOMPARE(during, renderedDuring);
    QCOMPARE(answers.seen.size(), std::size_t{2});
    QCOMPARE(answers.seen[1].text, QString::fromLatin1(install::kSuccess));
    QCOMPARE(testsupport::ReadFile(sim.Disk() + "/zarnovek.bin"), std::string("new kernel"));
  }

  // Whatever reaches the dialog while a step runs starts no second run and
  // cancels nothing: the dialog is disabled, to every client. The pointer
  // over it is busy meanwhile and normal at each box.
  void inputDuringAStep_data() {
    QTest::addColumn<int>("what");
    QTest::newRow("Return") << 0;
    QTest::newRow("Escape") << 1;
    QTest::newRow("OK clicked") << 2;
    QTest::newRow("Cancel clicked") << 3;
    QTest::newRow("close box") << 4;
    QTest::newRow("OK pressed by accessibility") << 5;
    QTest::newRow("Cancel pressed by accessibility") << 6;
    QTest::newRow("Shift+F10") << 7;
    QTest::newRow("right-click") << 8;
  }

  void inputDuringAStep() {
    QFETCH(int, what);
    ScriptedFrame frame;
    CWorkerOperations worker(frame);
    CQuorvaneDlg dlg(worker);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    bool busy = false;
    bool menuDuringStep = false;
    bool insensitive = false;
    DuringCheck during(frame, [&] {
      busy = WaitCursor(dlg);
      QPushButton* ok = Button(dlg, "OK");
      QPushButton* cancel = Button(dlg, "Cancel");
      insensitive = !AccessiblyEnabled(ok) && !AccessiblyEnabled(cancel) && !ok->isEnabled();
      switch (what) {
        case 0: QTest::keyClick(dlg.windowHandle(), Qt::Key_Return); break;
        case 1: QTest::keyClick(dlg.windowHandle(), Qt::Key_Escape); break;
        case 2: QTest::mouseClick(dlg.windowHandle(), Qt::LeftButton, {}, ok->geometry().center()); break;
        case 3: QTest::mouseClick(dlg.windowHandle(), Qt::LeftButton, {}, cancel->geometry().center()); break;
        case 4: dlg.windowHandle()->close(); break;
        case 5: AccessiblePress(ok); break;
        case 6: AccessiblePress(cancel); break;
        case 7: QTest::keyClick(dlg.windowHandle(), Qt::Key_F10, Qt::ShiftModifier); break;
        default: QTest::mouseClick(dlg.windowHandle(), Qt::RightButton, {}, QPoint(10, 10)); break;
      }
      // The events run meanwhile: timers too, for twice as long as a
      // button's animated click takes.
      QTest::qWait(200);
      // Not even the window menu opens, from which About could start.
      menuDuringStep = dlg.WindowMenu()->isVisible();
      dlg.WindowMenu()->hide();
    });
    std::vector<bool> busyAtBox;
    const auto answer = [&busyAtBox, &dlg](QMessageBox* b) {
      busyAtBox.push_back(WaitCursor(dlg));
      Click(b, QMessageBox::Ok);
    };
    BoxAnswerer answers({answer, answer, answer});
    QTimer::singleShot(0, Button(dlg, "OK"), &QAbstractButton::click);
    QCOMPARE(dlg.DoModal(), framework::IDOK);
    QCOMPARE(frame.checks.load(), 1);
    QVERIFY(busy);
    QVERIFY(insensitive);
    QVERIFY(!menuDuringStep);
    QCOMPARE(answers.seen.size(), std::size_t{2});
    QCOMPARE(answers.seen[0].text, QString::fromLatin1(install::kRestartPrompt));
    QCOMPARE(answers.seen[1].text, QString::fromLatin1(install::kSuccess));
    QCOMPARE(busyAtBox, (std::vector<bool>{false, false}));
    QVERIFY(!WaitCursor(dlg));
    QVERIFY(dlg.isEnabled());
  }

  // One install at a time: OK that reaches the dialog during a run starts
  // nothing.
  void oneInstallAtATime() {
    ScriptedFrame frame;
    CWorkerOperations worker(frame);
    CQuorvaneDlg dlg(worker);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    // The command itself, past the disabled buttons, as a queued call from
    // anywhere would make it.
    DuringCheck during(frame, [&] { dlg.OnOK(); });
    BoxAnswerer answers({kOk, kOk, kOk});
    dlg.OnOK();
    QCOMPARE(frame.checks.load(), 1);
    QCOMPARE(answers.seen.size(), std::size_t{2});
  }

  // A modal box disables its owner: a press that still reaches the main
  // dialog's buttons (an accessibility client's) does nothing.
  void pressesUnderAnOpenBox() {
    for (const char* which : {"OK", "Cancel"}) {
      ScriptedFrame frame;
      CQuorvaneDlg dlg(frame);
      dlg.show();
      QVERIFY(QTest::qWaitForWindowActive(&dlg));
      bool disabled = false;
      BoxAnswerer answers({[&](QMessageBox* b) {
                             disabled = !dlg.isEnabled();
                             AccessiblePress(Button(dlg, which));
                             Click(b, QMessageBox::Ok);
                           },
                           kOk, kOk, kOk});
      dlg.OnOK();
      QVERIFY2(disabled, which);
      QCOMPARE(frame.checks, 1);
      QCOMPARE(answers.seen.size(), std::size_t{2});
      QVERIFY(dlg.isEnabled());
      QVERIFY(!dlg.isVisible());
      QCOMPARE(dlg.result(), int(QDialog::Accepted));
    }
    // The About box, too, disables the main dialog while it is open.
    CQuorvaneDlg dlg(m_frame);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    bool disabled = false;
    AboutWatcher watcher([&](CAboutDlg* about) {
      disabled = !dlg.isEnabled();
      AccessiblePress(Button(dlg, "Cancel"));
      about->accept();
    });
    dlg.OnSysCommand(CQuorvaneDlg::IDM_ABOUT_ENTRY, 0);
    QVERIFY(disabled);
    QVERIFY(dlg.isVisible());
    QVERIFY(dlg.isEnabled());
  }

  // The operator is in another program: no window of ours is active. The
  // box still belongs to the dialog, opens over it with the program icon.
  void theBoxOwnerWithNoActiveWindow() {
    CQuorvaneDlg dlg(m_frame);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowActive(&dlg));
    QWidget other;
    other.setWindowTitle(QStringLiteral("another program"));
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    NoActiveWindow();
    QCOMPARE(QApplication::activeWindow(), nullptr);
    QCOMPARE(framework::BoxOwner(), &dlg);
    bool checked = false;
    BoxAnswerer answers({[&](QMessageBox* b) {
      QCOMPARE(b->windowHandle()->transientParent(), dlg.windowHandle());
      QVERIFY(!b->windowIcon().isNull());
      QVERIFY(qAbs(b->frameGeometry().center().x() - dlg.frameGeometry().center().x()) <= 1);
      QVERIFY(qAbs(b->frameGeometry().center().y() - dlg.frameGeometry().center().y()) <= 1);
      QVERIFY(!dlg.isEnabled());
      checked = true;
      Click(b, QMessageBox::Ok);
    }});
    framework::AppMessageBox("text", framework::MB_OK);
    QVERIFY(checked);
    // With the About box open, the box belongs to it.
    AboutWatcher watcher([&](CAboutDlg* about) {
      NoActiveWindow();
      QCOMPARE(framework::BoxOwner(), about);
      about->accept();
    });
    dlg.OnSysCommand(CQuorvaneDlg::IDM_ABOUT_ENTRY, 0);
  }

  void windowMenuByTheContextMenuKeys() {
    for (const auto& keys : {QKeyCombination(Qt::SHIFT, Qt::Key_F10), QKeyCombination(Qt::Key_Menu)}) {
      CQuorvaneDlg dlg(m_frame);
      dlg.show();
      QVERIFY(QTest::qWaitForWindowActive(&dlg));
      QTest::keyClick(&dlg, keys.key(), keys.keyboardModifiers());
      QTRY_VERIFY(dlg.WindowMenu()->isVisible());
      dlg.WindowMenu()->hide();
    }
  }

  void theAboutIconHasAName() {
    CAboutDlg about;
    QStringList names;
    for (auto* l : about.findChildren<QLabel*>())
      if (!l->pixmap().isNull()) names << QAccessible::queryAccessibleInterface(l)->text(QAccessible::Name);
    QCOMPARE(names, QStringList{QString::fromLatin1(framework::kProgramIconName)});
  }

  void boxIconsHaveNames() {
    for (const unsigned type : {framework::MB_OK, framework::MB_OK | framework::MB_ICONSTOP}) {
      QString name;
      BoxAnswerer answers({[&name](QMessageBox* b) {
        auto* icon = b->findChild<QLabel*>(QStringLiteral("qt_msgboxex_icon_label"));
        if (icon != nullptr) name = QAccessible::queryAccessibleInterface(icon)->text(QAccessible::Name);
        Click(b, QMessageBox::Ok);
      }});
      framework::AppMessageBox("text", type);
      QCOMPARE(name, QLatin1String(type == framework::MB_OK ? framework::kWarningName : framework::kErrorName));
    }
  }

  // A floppy drive at its own pace: while the new kernel is read through,
  // the dialog paints whenever it is asked to.
  void theDialogPaintsWhileASlowMediumIsRead() {
    constexpr std::size_t kSize = 150 * 1024;
    // A sound medium (no bad sector) read at a USB floppy drive's pace.
    const testsupport::BadMedium medium(kSize, kSize, 50 * 1024);
    if (!medium.Mounted()) QSKIP("no FUSE here");
    testsupport::ScopedEnv driveEnv("QUORVANE_DRIVE_A", medium.Path().c_str());
    CFrameTarget target{};
    CTargetOperations frame(target);
    CWorkerOperations worker(frame);
    CQuorvaneDlg dlg(worker);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QTest::qWait(100);
    PaintCount count(dlg.StatusControl());
    QTimer ask;
    connect(&ask, &QTimer::timeout, dlg.StatusControl(), qOverload<>(&QWidget::update));
    ask.start(100);
    QElapsedTimer took;
    took.start();
    QVERIFY(worker.NewKernelReadable());
    // The read lasted (about three seconds), and the dialog painted meanwhile.
    QVERIFY(took.elapsed() >= 1000);
    QVERIFY2(count.paints >= 5, qPrintable(QString::number(count.paints)));
    QCOMPARE(target.m_pKernelCopy != nullptr, true);
  }

  // One copy of the program in a user's session: a later start on the same
  // display hands over to the running one, which is asked to show itself;
  // one on another display is told which display that is. The answer
  // reaches a start that went on meanwhile.
  void aLaterStartHandsOverOnItsOwnDisplayOnly() {
    const PrivateBus bus;
    QVERIFY(bus.Up());
    CSingleInstance first({bus.Address()}, QStringLiteral(":5"));
    QCOMPARE(first.Take(), CSingleInstance::Claim::First);
    int asked = 0;
    first.OnHandOver([&asked] { ++asked; });
    const struct {
      const char* display;
      CSingleInstance::Claim claim;
      int asked;
    } rows[] = {
        {":5", CSingleInstance::Claim::HandedOver, 1},
        {":6", CSingleInstance::Claim::OtherDisplay, 1},
        {"", CSingleInstance::Claim::HandedOver, 2},  // a desktop's start names no display
    };
    for (const auto& r : rows) {
      QString otherDisplay;
      const auto claim = LaterStart(bus.Address(), QString::fromLatin1(r.display), &otherDisplay);
      QCOMPARE(claim, r.claim);
      QTRY_COMPARE(asked, r.asked);
      if (claim == CSingleInstance::Claim::OtherDisplay) QCOMPARE(otherDisplay, QStringLiteral(":5"));
    }
    // The program's own start makes its claim on a thread of its own and
    // goes on (it builds its dialog) while the running copy has yet to
    // answer, which that copy does on this thread's loop, run only now.
    CSingleInstance later({bus.Address()}, QStringLiteral(":5"));
    later.TakeMeanwhile();
    QCOMPARE(asked, 2);
    QTRY_COMPARE(asked, 3);
    QCOMPARE(later.Claimed(), CSingleInstance::Claim::HandedOver);
  }

  // The name goes with the copy that owned it: the next start is first.
  void aCopyThatEndedLeavesTheNameFree() {
    const PrivateBus bus;
    QVERIFY(bus.Up());
    {
      CSingleInstance first({bus.Address()}, QStringLiteral(":5"));
      QCOMPARE(first.Take(), CSingleInstance::Claim::First);
    }
    CSingleInstance next({bus.Address()}, QStringLiteral(":5"));
    QCOMPARE(next.Take(), CSingleInstance::Claim::First);
  }

  // Without a session bus every start runs; the frame's lock holds alone.
  void noSessionBusGuardsNothing() {
    testsupport::TempDir dir;
    CSingleInstance guard({QStringLiteral("unix:path=") + QString::fromStdString(dir.File("none"))},
                          QStringLiteral(":5"));
    QCOMPARE(guard.Take(), CSingleInstance::Claim::Unguarded);
  }

  // The bus in a runtime folder counts only where the folder and its
  // socket are the user's own: under `su` they are still another user's.
  void aBusInAnotherUsersFolderIsNotTheSessions() {
    if (::geteuid() != 0) QSKIP("needs root to give a folder to another user");
    testsupport::TempDir dir;
    for (const char* folder : {"mine", "theirs"}) {
      const std::string path = dir.File(folder);
      QVERIFY(::mkdir(path.c_str(), 0700) == 0);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string socketPath = path + "/bus";
      std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
      QVERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
      ::close(fd);
    }
    QVERIFY(::chown(dir.File("theirs").c_str(), 65534, 65534) == 0);
    QVERIFY(::chown(dir.File("theirs/bus").c_str(), 65534, 65534) == 0);
    const testsupport::ScopedEnv named("DBUS_SESSION_BUS_ADDRESS", nullptr);
    {
      const testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.File("mine").c_str());
      QVERIFY(CSingleInstance::SessionBusAddresses().contains(
          QStringLiteral("unix:path=") + QString::fromStdString(dir.File("mine/bus"))));
    }
    const testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.File("theirs").c_str());
    for (const QString& address : CSingleInstance::SessionBusAddresses())
      QVERIFY2(!address.contains(QString::fromStdString(dir.Path())), qPrintable(address));
  }

  void theDialogIsCentredOnTheWorkArea() {
    CQuorvaneDlg dlg(m_frame);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    const QRect area = dlg.screen()->availableGeometry();
    QVERIFY(qAbs(dlg.frameGeometry().center().x() - area.center().x()) <= 1);
    QVERIFY(qAbs(dlg.frameGeometry().center().y() - area.center().y()) <= 1);
  }
};

QTEST_MAIN(TestDialog)
#include "test_dialog.moc"
