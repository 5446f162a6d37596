// The operator guide against the program's own texts: every box the
// program can show is quoted in the guide whole, byte for byte, and every
// quotation in the guide (the guide marks them <samp>) is a run of whole
// lines of a text the program shows. The guide is read as Qt's text browser
// shows it too, and as a page of its own: its links lead somewhere in it.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QRegularExpression>
#include <QStringList>
#include <QString>
#include <QTextDocument>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "AppFramework.h"
#include "DosDrive.h"
#include "FrameOperations.h"
#include "InstallDoubles.h"
#include "InstallSequence.h"
#include "QuorvaneApp.h"
#include "Resources.h"
#include "SessionError.h"
#include "TestSupport.h"

namespace {

// Stands for the part of a text the program fills in (an address, a display).
constexpr char kFilledIn = '\x01';
const std::string kFilledInText(1, kFilledIn);

struct Text {
  std::string what;
  std::string text;  // as the program shows it; kFilledIn where it fills in
};

std::string Chomp(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Every message box of the program.
std::vector<Text> Boxes() {
  std::vector<Text> boxes = {
      {"mode prompt", install::kModePrompt},
      {"restart prompt", install::kRestartPrompt},
      {"success", install::kSuccess},
      {"frame busy", install::FrameBusyMessage(kFilledInText)},
      {"other display",
       QString::fromLatin1(CQuorvaneApp::kOtherDisplay).arg(QString::fromLatin1(kFilledInText)).toStdString()},
      {"help failed", CQuorvaneApp::kHelpFailed},
      {"session error", CSessionError().what()},
      {"internal error", framework::kInternalError},
  };
  for (int reason = install::kReasonAddress; reason <= install::kReasonNoConnection; ++reason)
    boxes.push_back({"failure " + std::to_string(reason), install::FailureMessage(reason)});
  for (Text& b : boxes) b.text = Chomp(b.text);
  return boxes;
}

// Everything else the program shows in words: the main dialog's text, the
// status lines, the About box's lines.
std::vector<Text> OtherTexts() {
  std::vector<Text> texts = {
      {"preparing", res::kPreparingText},     {"status address", install::kStatusAddress},
      {"status check", install::kStatusCheck}, {"status delete", install::kStatusDelete},
      {"status write", install::kStatusWrite},
  };
  for (const auto& c : res::FindDialog(res::IDD_ABOUT_BOX)->controls)
    if (c.kind == res::ControlClass::Static && *c.text != '\0') texts.push_back({"About box", c.text});
  return texts;
}

std::string Guide() { return testsupport::ReadFile(testsupport::SourceDir() + "/res/help/quorvane.html"); }

QString Unescape(QString s) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, ch] : kEntities) s.replace(QLatin1String(entity), QLatin1String(ch));
  return s;
}

// The guide's quotations, as text: a <br> is a line break.
std::vector<std::string> Quotations(const std::string& html) {
  std::vector<std::string> quotes;
  static const QRegularExpression samp(QStringLiteral("<samp>(.*?)</samp>"),
                                       QRegularExpression::DotMatchesEverythingOption);
  static const QRegularExpression br(QStringLiteral("<br\\s*/?>"));
  for (auto it = samp.globalMatch(QString::fromUtf8(html)); it.hasNext();) {
    const QString quote = it.next().captured(1).replace(br, QStringLiteral("\n"));
    EXPECT_FALSE(quote.contains(QLatin1Char('<'))) << "a quotation holds markup other than line breaks: "
                                                   << quote.toStdString();
    quotes.push_back(Unescape(quote).toStdString());
  }
  return quotes;
}

// A program text as a pattern: its filled-in part matches any part of one line.
QString Pattern(const std::string& text) {
  QStringList pieces;
  for (const QString& piece : QString::fromLatin1(text).split(QLatin1Char(kFilledIn)))
    pieces << QRegularExpression::escape(piece);
  return pieces.join(QStringLiteral("[^\\n]+"));
}

bool Matches(const std::string& quote, const std::string& text) {
  return QRegularExpression(QRegularExpression::anchoredPattern(Pattern(text)))
      .match(QString::fromLatin1(quote))
      .hasMatch();
}

// Whether `quote` is a run of whole lines of `text`.
bool IsWholeLinesOf(const std::string& quote, const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  lines.push_back(text.substr(start));
  for (std::size_t first = 0; first < lines.size(); ++first) {
    std::string run;
    for (std::size_t last = first; last < lines.size(); ++last) {
      run += (last == first ? "" : "\n") + lines[last];
      if (Matches(quote, run)) return true;
    }
  }
  return false;
}

TEST(Guide, QuotesEveryBoxWhole) {
  const auto quotes = Quotations(Guide());
  for (const Text& box : Boxes()) {
    bool quoted = false;
    for (const auto& q : quotes) quoted = quoted || Matches(q, box.text);
    EXPECT_TRUE(quoted) << "the guide does not quote the box \"" << box.what << "\" whole:\n" << box.text;
  }
}

TEST(Guide, QuotesNothingButTheProgramsTexts) {
  std::vector<Text> texts = Boxes();
  for (Text& t : OtherTexts()) texts.push_back(t);
  const auto quotes = Quotations(Guide());
  ASSERT_FALSE(quotes.empty());
  for (const auto& q : quotes) {
    bool found = false;
    for (const Text& t : texts) found = found || IsWholeLinesOf(q, t.text);
    EXPECT_TRUE(found) << "the guide quotes a text that the program never shows:\n" << q;
  }
}

// What the operator reads in the guide window: Qt's rich text keeps each
// box's lines together, one under the other.
TEST(Guide, ShowsEveryBoxInTheGuideWindow) {
  int argc = 1;
  char name[] = "test_guide";
  char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const QGuiApplication app(argc, argv);
  QTextDocument doc;
  doc.setHtml(QString::fromUtf8(Guide()));
  EXPECT_EQ(doc.metaInformation(QTextDocument::DocumentTitle), QStringLiteral("Quorvane operator guide"));
  const QString shown = doc.toPlainText()
                            .replace(QChar::LineSeparator, QLatin1Char('\n'))
                            .replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
  for (const Text& box : Boxes())
    EXPECT_TRUE(QRegularExpression(Pattern(box.text)).match(shown).hasMatch())
        << "not shown whole: \"" << box.what << "\"";
}

// The topics that F1 asks for are in the guide, every link inside it leads
// to a place in it, and it uses only what Qt's rich text renders.
TEST(Guide, TopicsLinksAndMarkup) {
  const QString html = QString::fromUtf8(Guide());
  std::set<QString> ids;
  static const QRegularExpression id(QStringLiteral("\\sid=\"([^\"]+)\""));
  for (auto it = id.globalMatch(html); it.hasNext();) {
    const QString name = it.next().captured(1);
    EXPECT_TRUE(ids.insert(name).second) << "two places named " << name.toStdString();
  }
  for (const int dialog : {res::IDD_MAIN_DIALOG, res::IDD_ABOUT_BOX}) {
    const QString topic = CQuorvaneApp::TopicAnchor(CQuorvaneApp::kHelpTopicBase + static_cast<unsigned>(dialog));
    EXPECT_TRUE(ids.count(topic)) << "no topic " << topic.toStdString();
  }
  static const QRegularExpression href(QStringLiteral("href=\"([^\"]*)\""));
  for (auto it = href.globalMatch(html); it.hasNext();) {
    const QString target = it.next().captured(1);
    ASSERT_FALSE(target.isEmpty());
    EXPECT_TRUE(target.startsWith(QLatin1Char('#'))) << "a link out of the guide: " << target.toStdString();
    EXPECT_TRUE(ids.count(target.mid(1))) << "a link to nowhere: " << target.toStdString();
  }
  static const std::set<QString> kQtTags = {
      "a",  "b",    "body", "br",     "code",  "dd",  "div",   "dl", "dt", "em",    "h1", "h2", "h3",
      "h4", "head", "hr",   "html",   "i",     "kbd", "li",    "meta", "ol", "p",   "pre", "samp", "span",
      "strong", "style", "sub", "sup", "table", "td", "th",    "title", "tr", "tt", "ul", "var"};
  static const QRegularExpression tag(QStringLiteral("<\\s*/?\\s*([A-Za-z][A-Za-z0-9]*)"));
  for (auto it = tag.globalMatch(html); it.hasNext();) {
    const QString name = it.next().captured(1);
    EXPECT_TRUE(kQtTags.count(name)) << "Qt's rich text does not render <" << name.toStdString() << ">";
  }
}

// The way back that the guide gives after a write that failed once the old
// kernel was gone: the status line behind the box says so, a normal install
// then changes nothing, and one in IGNORE ALL ERRORS mode installs the kernel.
TEST(GuidesWayBack, AfterAFailedWriteTheIgnoreModeInstallsTheKernel) {
  testsupport::TempDir drive;
  testsupport::TempDir tmp;
  const testsupport::ScopedEnv driveA(dosdrive::kDriveAVariable, drive.Path().c_str());
  const testsupport::ScopedEnv tmpdir("TMPDIR", tmp.Path().c_str());
  testsupport::WriteFile(drive.File("zarnovek.bin"), "the new kernel");
  const auto install = [](testsupport::FrameSimulator& sim, const char* commandLine) {
    CFrameTarget target = testsupport::FrameAt(sim.Address(), testsupport::ShortLimits());
    testsupport::KnownAddress frame(target);
    testsupport::OkOperator op;
    op.commandLine = commandLine;
    install::RunInstall(frame, op);
    return op;
  };

  // A frame that takes the delete and refuses the upload.
  testsupport::FrameSimulator refusing("refuse-store");
  const auto failed = install(refusing, "quorvane");
  EXPECT_EQ(failed.box, install::FailureMessage(install::kReasonWrite));
  ASSERT_FALSE(failed.statuses.empty());
  EXPECT_EQ(failed.statuses.back(), install::kStatusWrite);
  EXPECT_FALSE(std::filesystem::exists(refusing.Disk() + "/zarnovek.bin"));

  // The same frame disk, served by a frame that now takes uploads.
  testsupport::FrameSimulator frame("keep", {"--disk", refusing.Disk()});
  const auto normal = install(frame, "quorvane");
  EXPECT_EQ(normal.box, install::FailureMessage(install::kReasonNotUpgradable));
  EXPECT_EQ(frame.Count("DELE"), 0);
  EXPECT_EQ(frame.Count("STOR"), 0);

  const auto ignoring = install(frame, "quorvane -");
  EXPECT_EQ(ignoring.box, install::kSuccess);
  EXPECT_EQ(testsupport::ReadFile(refusing.Disk() + "/zarnovek.bin"), "the new kernel");
}

}  // namespace
