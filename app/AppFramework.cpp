#include "AppFramework.h"

#include <QApplication>
#include <QDialog>
#include <QFileInfo>
#include <QFontInfo>
#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QWindow>
#include <cmath>
#include <exception>

#include "HelpKey.h"
#include "Resources.h"

// Icon 128, compiled in: XPM is C, and a pixmap made from it needs no image
// reader plugin at start.
#include "quorvane16.xpm"
#include "quorvane32.xpm"

namespace framework {
namespace {

QString g_title;
std::string g_commandLine;
HelpHandler g_help;

// The point size of a template's font becomes pixels at the 96 dots per
// inch for which dialog units were drawn, so the layout is the same on
// every screen.
constexpr int kTemplateDpi = 96;
// The largest desktop font that leaves the dialogs as their templates draw
// them: desktops start at 9 to 11 points.
constexpr int kUsualDesktopPoints = 11;

// Stand-ins for the template's dialog font face.
QString DialogFace(const char* face) {
  const QString f = QString::fromLatin1(face);
  return f == QLatin1String("MS Sans Serif") ? QStringLiteral("Liberation Sans") : f;
}

int MulDiv(int a, int b, int c) { return (a * b + c / 2) / c; }

}  // namespace

QString TitleFromPath(const QString& path) { return QFileInfo(path).completeBaseName(); }

void SetAppTitle(const QString& title) { g_title = title; }
const QString& AppTitle() { return g_title; }

void SetCommandLine(int argc, char** argv) {
  g_commandLine.clear();
  for (int i = 0; i < argc; ++i) {
    if (i > 0) g_commandLine += ' ';
    g_commandLine += argv[i];
  }
}
const std::string& CommandLine() { return g_commandLine; }

QWidget* BoxOwner() {
  // The guide, though active, owns no box: the dialog that it stands beside
  // does.
  if (QWidget* active = QApplication::activeWindow(); active != nullptr && qobject_cast<QDialog*>(active->window()))
    return active->window();
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && qobject_cast<QDialog*>(w) != nullptr) return w;
  return nullptr;
}

COwnerDisabled::COwnerDisabled(QWidget* owner) {
  if (owner == nullptr || !owner->isEnabled()) return;
  m_owner = owner;
  m_focus = owner->focusWidget();
  m_owner->setEnabled(false);
}

COwnerDisabled::~COwnerDisabled() {
  if (m_owner == nullptr) return;
  m_owner->setEnabled(true);
  // Given back before the owner is active again, so that activation finds
  // it there.
  if (m_focus != nullptr && m_focus != m_owner && m_focus->isEnabled() && m_focus->window() == m_owner)
    m_focus->setFocus(Qt::OtherFocusReason);
  // The owner is the active window again, as the box closes; with no
  // window manager nothing else would make it so.
  const QWidget* active = QApplication::activeWindow();
  if (m_owner->isVisible() && (active == nullptr || !active->isVisible())) m_owner->activateWindow();
}

void AttachToOwner(QWidget& box, QWidget* owner) {
  if (owner == nullptr) return;
  box.winId();  // the box's own window, so that it can name its owner's
  if (box.windowHandle() != nullptr && owner->windowHandle() != nullptr)
    box.windowHandle()->setTransientParent(owner->windowHandle());
}

void CentreOver(QWidget& box, const QWidget* owner) {
  const QRect area = owner != nullptr ? owner->frameGeometry()
                                      : (box.screen() != nullptr ? box.screen()->availableGeometry() : QRect());
  if (!area.isValid()) return;
  // A box about to open has no frame yet: the window manager will give it
  // the frame its owner has, around the place asked for its contents.
  QMargins margins = box.windowHandle() != nullptr ? box.windowHandle()->frameMargins() : QMargins();
  QPoint contents;
  if (margins.isNull() && owner != nullptr && owner->windowHandle() != nullptr) {
    margins = owner->windowHandle()->frameMargins();
    contents = QPoint(margins.left(), margins.top());
  }
  QRect frame(QPoint(0, 0), box.size().grownBy(margins));
  frame.moveCenter(area.center());
  box.move(frame.topLeft() + contents);
}

namespace {

class CUnmaximised : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    auto* window = static_cast<QWidget*>(watched);
    if (e->type() == kTurnBack) {
      window->setWindowState(window->windowState() & ~Qt::WindowMaximized);
      return true;
    }
    // Turned back once the change is over, which this event reports: by an
    // event of this filter's own, which comes after it.
    if (e->type() == QEvent::WindowStateChange && (window->windowState() & Qt::WindowMaximized) != 0)
      QCoreApplication::postEvent(window, new QEvent(kTurnBack));
    return false;
  }

 private:
  static inline const QEvent::Type kTurnBack = static_cast<QEvent::Type>(QEvent::registerEventType());
};

}  // namespace

void KeepUnmaximised(QWidget& window) { window.installEventFilter(new CUnmaximised(&window)); }

namespace {

// A box placed over its owner as it opens, before it reaches the screen.
// F1 in it asks for the topic of its owner's dialog.
class CPlacedMessageBox : public QMessageBox {
 public:
  explicit CPlacedMessageBox(QWidget* owner) : m_owner(owner) {}

 protected:
  void showEvent(QShowEvent* event) override {
    QMessageBox::showEvent(event);
    CentreOver(*this, m_owner);
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (IsHelpKey(*event)) {
      const QVariant topic = m_owner != nullptr ? m_owner->property(kTemplateProperty) : QVariant();
      RequestHelp(topic.isValid() ? topic.toInt() : res::IDD_MAIN_DIALOG, this);
      return;
    }
    QMessageBox::keyPressEvent(event);
  }

 private:
  QWidget* m_owner;
};

}  // namespace

int AppMessageBox(const std::string& text, unsigned type) {
  QWidget* owner = BoxOwner();
  CPlacedMessageBox box(owner);
  KeepUnmaximised(box);
  AttachToOwner(box, owner);
  const COwnerDisabled disabled(owner);
  box.setWindowTitle(AppTitle());
  box.setWindowIcon(ProgramIcon());
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
  const unsigned icon = type & MB_ICONMASK;
  box.setIcon(icon == MB_ICONSTOP ? QMessageBox::Critical : QMessageBox::Warning);
  if (auto* picture = box.findChild<QLabel*>(QStringLiteral("qt_msgboxex_icon_label")))
    picture->setAccessibleName(QString::fromLatin1(icon == MB_ICONSTOP ? kErrorName : kWarningName));
  if ((type & MB_TYPEMASK) == MB_OKCANCEL) {
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Ok);
    // Escape and the close button answer Cancel.
    box.setEscapeButton(QMessageBox::Cancel);
  } else {
    box.setStandardButtons(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
  }
  // Modal to its owner alone, which it disables too: the guide stays
  // usable beside it.
  box.setWindowModality(Qt::WindowModal);
  box.exec();
  // Escape and the close button press the escape button: a box that no
  // button ended was closed by the end of the program.
  if (box.clickedButton() == nullptr) return kNoAnswer;
  return box.standardButton(box.clickedButton()) == QMessageBox::Cancel ? IDCANCEL : IDOK;
}

void SetHelpHandler(HelpHandler handler) { g_help = std::move(handler); }

void RequestHelp(int templateId, QWidget* asker) {
  if (g_help) g_help(templateId, asker);
}

void Dispatch(const std::function<void()>& handler) {
  std::string what;
  try {
    handler();
    return;
  } catch (const CEndOfProgram&) {
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = kInternalError;
  }
  AppMessageBox(what.empty() ? kInternalError : what, MB_OK | MB_ICONSTOP);
}

double DesktopFontScale() {
  const int desktop = QFontInfo(QApplication::font()).pixelSize();
  const double usual = kUsualDesktopPoints * kTemplateDpi / 72.0;
  return desktop > usual ? desktop / usual : 1.0;
}

int ScaledPixels(int pixels) { return static_cast<int>(std::lround(pixels * DesktopFontScale())); }

QFont DialogFont(const res::DialogTemplate& tmpl) {
  QFont font(DialogFace(tmpl.fontFace));
  font.setPixelSize(ScaledPixels(MulDiv(tmpl.fontPoints, kTemplateDpi, 72)));
  return font;
}

BaseUnits DialogBaseUnits(const QFont& font) {
  const QFontMetrics fm(font);
  // The average width of the 52 letters, rounded as the dialog manager did.
  const int letters = fm.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  return {(letters / 26 + 1) / 2, fm.height()};
}

int DluToPixelsX(int x, const BaseUnits& units) { return MulDiv(x, units.cx, 4); }
int DluToPixelsY(int y, const BaseUnits& units) { return MulDiv(y, units.cy, 8); }

QPixmap ProgramIconImage(int size) { return QPixmap(size <= 16 ? quorvane16 : quorvane32); }

QIcon ProgramIcon() {
  QIcon icon;
  icon.addPixmap(ProgramIconImage(32));
  icon.addPixmap(ProgramIconImage(16));
  return icon;
}

std::map<int, QWidget*> BuildDialog(QDialog& dialog, const res::DialogTemplate& tmpl) {
  const QFont font = DialogFont(tmpl);
  const BaseUnits units = DialogBaseUnits(font);
  dialog.setFont(font);
  dialog.setProperty(kTemplateProperty, tmpl.id);
  dialog.setWindowTitle(QString::fromLatin1(tmpl.caption));
  // A caption with a system menu and a close box; no minimise, maximise or
  // sizing frame.
  dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                        Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  dialog.setFixedSize(DluToPixelsX(tmpl.cx, units), DluToPixelsY(tmpl.cy, units));
  KeepUnmaximised(dialog);

  std::map<int, QWidget*> byId;
  QWidget* previousStop = nullptr;
  for (const res::ControlTemplate& c : tmpl.controls) {
    QWidget* w = nullptr;
    QSize size(DluToPixelsX(c.cx, units), DluToPixelsY(c.cy, units));
    const QString text = QString::fromLatin1(c.text);
    if (c.kind == res::ControlClass::Button) {
      auto* button = new QPushButton(text, &dialog);
      button->setDefault((c.style & res::BS_DEFPUSHBUTTON) != 0);
      w = button;
    } else {
      auto* label = new QLabel(&dialog);
      const std::uint32_t type = c.style & res::SS_TYPEMASK;
      if (type == res::SS_ICON) {
        // An icon control takes the icon's standard size, not the template's.
        const QPixmap icon = ProgramIconImage(32);
        label->setPixmap(icon);
        label->setAccessibleName(QString::fromLatin1(kProgramIconName));
        size = icon.size();
      } else {
        label->setTextFormat(Qt::PlainText);
        label->setText(text);
        label->setWordWrap(true);
        label->setAlignment((type == res::SS_CENTER ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignTop);
      }
      w = label;
    }
    w->setGeometry(QRect(QPoint(DluToPixelsX(c.x, units), DluToPixelsY(c.y, units)), size));
    if ((c.style & res::WS_TABSTOP) != 0) {
      w->setFocusPolicy(Qt::StrongFocus);
      if (previousStop != nullptr) QWidget::setTabOrder(previousStop, w);
      previousStop = w;
    } else {
      w->setFocusPolicy(Qt::NoFocus);
    }
    if (c.id != res::IDC_STATIC) byId[c.id] = w;
  }
  return byId;
}

}  // namespace framework
