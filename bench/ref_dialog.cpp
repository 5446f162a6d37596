// The reference for Quorvane's start-up: a Qt program, linked with Qt alone,
// that shows an empty dialog ("empty"), one with a single label ("label"),
// or one with the main dialog's controls and fonts ("same") and ends at its
// first frame.
#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QLabel>
#include <QPushButton>
#include <cmath>
#include <cstring>

#include "FirstFrame.h"

namespace {

// The main dialog as Quorvane draws it at the desktop's usual font: its
// template's face at 8 points (11 pixels), laid out in dialog units, and
// the status line in its own face, at the size that the dialog font's
// proportions give its 20-pixel cell. Only the numbers come from the
// program's resources; the rest is Qt's.
void AddMainDialogControls(QDialog& dialog) {
  QFont font(QStringLiteral("Liberation Sans"));
  font.setPixelSize(11);
  dialog.setFont(font);
  // Dialog units from the average width of the 52 letters and the height,
  // rounded as the program rounds them.
  const QFontMetrics fm(font);
  const int cx = (fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 26 + 1) / 2;
  const int cy = fm.height();
  const auto x = [cx](int dlu) { return (dlu * cx + 2) / 4; };
  const auto y = [cy](int dlu) { return (dlu * cy + 4) / 8; };
  dialog.setFixedSize(x(320), y(200));
  auto* ok = new QPushButton(QStringLiteral("OK"), &dialog);
  ok->setGeometry(x(62), y(150), x(50), y(14));
  ok->setDefault(true);
  (new QPushButton(QStringLiteral("Cancel"), &dialog))->setGeometry(x(207), y(150), x(50), y(14));
  auto* status = new QLabel(QStringLiteral("Preparing to Install the new Kernal on the Frame.\n"
                                           "Be sure to restart the frame in position 1.\n"
                                           "Press OK to continue."),
                            &dialog);
  status->setGeometry(x(35), y(65), x(230), y(55));
  status->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  QFont statusFont(QStringLiteral("Arial"));
  const QFontMetricsF proportions(font);
  statusFont.setPixelSize(static_cast<int>(std::lround(20 * 11 / (proportions.ascent() + proportions.descent()))));
  status->setFont(statusFont);
  ok->setFocus();
}

}  // namespace

int main(int argc, char** argv) {
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  CFirstFrame watch;
  app.installEventFilter(&watch);
  QDialog dialog;
  if (argc > 1 && std::strcmp(argv[1], "label") == 0) new QLabel(QStringLiteral("Text"), &dialog);
  if (argc > 1 && std::strcmp(argv[1], "same") == 0) AddMainDialogControls(dialog);
  dialog.show();
  return app.exec();
}
