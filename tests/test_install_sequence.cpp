// The install sequence with a scripted frame and operator: every call that
// the run makes lands in one list, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "InstallSequence.h"
#include "SessionError.h"

namespace {

using Events = std::vector<std::string>;
using F = CFrameResults;

// The answers ScriptedFrame gives. Left as it is, each one lets the install go through, so a row
// names only what differs from success.
struct Script {
  bool lookUp = F::kLookUpDone;
  int check = F::kCheckFound;
  bool readable = true;
  int del = F::kDeleteDone;
  int write = F::kWriteDone;
  // Makes CheckKernel throw instead of answering; `check` is then not looked at.
  bool throwInCheck = false;
  int lock = F::kLockTaken;
};

// Logs a call before it answers, so the list holds the call even when the answer is a failure or
// an exception. FrameAddress alone logs nothing, so the run may ask for the address without
// changing the expected lists.
class ScriptedFrame : public CFrameOperations {
 public:
  ScriptedFrame(Events& events, const Script& script) : m_events(events), m_script(script) {}
  bool LookUpAddress() override { return Log("LookUpAddress"), m_script.lookUp; }
  int CheckKernel() override {
    Log("CheckKernel");
    if (m_script.throwInCheck) throw CSessionError();
    return m_script.check;
  }
  bool NewKernelReadable() override { return Log("NewKernelReadable"), m_script.readable; }
  int DeleteKernel() override { return Log("DeleteKernel"), m_script.del; }
  int WriteKernel() override { return Log("WriteKernel"), m_script.write; }
  int LockFrame() override { return Log("LockFrame"), m_script.lock; }
  void UnlockFrame() override { Log("UnlockFrame"); }
  // kBusyBox holds this same address; the two must change together.
  std::string FrameAddress() override { return "127.4.5.6"; }

 private:
  void Log(const char* what) { m_events.emplace_back(what); }
  // Refers to the test's own list, which the operator writes to as well; that puts the calls of
  // both in one order. The list must outlive the frame.
  Events& m_events;
  Script m_script;
};

// Hands out the scripted answers one per question, and logs each text behind a prefix that tells
// status line, question and final box apart.
class ScriptedOperator : public COperatorInterface {
 public:
  ScriptedOperator(Events& events, std::string commandLine, std::vector<int> answers = {})
      : m_events(events), m_commandLine(std::move(commandLine)), m_answers(std::move(answers)) {}
  void SetStatusText(const std::string& text) override { m_events.push_back("status: " + text); }
  int Confirm(const std::string& text) override {
    m_events.push_back("confirm: " + text);
    // Once the answers run out the box is confirmed, so an empty list stands for an operator who
    // agrees to everything.
    if (m_next < m_answers.size()) return m_answers[m_next++];
    return kAnswerOk;
  }
  void Tell(const std::string& text) override { m_events.push_back("tell: " + text); }
  void CloseDialog() override { m_events.emplace_back("close"); }
  std::string CommandLine() override { return m_commandLine; }
  void Quit() override { m_events.emplace_back("quit"); }

 private:
  Events& m_events;
  std::string m_commandLine;
  std::vector<int> m_answers;
  // Not set back between runs: a second RunInstall with the same operator goes on where the first
  // left off.
  std::size_t m_next = 0;
};

const std::string kMode = std::string("confirm: ") + install::kModePrompt;
const std::string kRestart = std::string("confirm: ") + install::kRestartPrompt;
const std::string kAddr = std::string("status: ") + install::kStatusAddress;
const std::string kCheck = std::string("status: ") + install::kStatusCheck;
const std::string kDel = std::string("status: ") + install::kStatusDelete;
const std::string kWrite = std::string("status: ") + install::kStatusWrite;
// The final boxes are spelled out here, unlike the prompts and status lines above, so a changed
// wording in the program fails the rows.
const std::string kSuccessBox =
    "tell: Kernal (zarnovek.bin) installed correctly.\nPlease place frame switch in position 0 and "
    "restart frame.\n";
// Starts with a line feed, which leaves a blank line after a text that already ends in one. It
// must stand above the kFail strings, as they are initialised from top to bottom.
const std::string kSupport = "\nPlease contact Quenlisdore Customer Support.\n";
const std::string kFail1 = "tell: Kernal install failed getting Frame IP address\n";
const std::string kFail2 = "tell: Kernal install failed deleting old kernal\n" + kSupport;
const std::string kFail3 = "tell: Kernal install failed transferring new kernal\n" + kSupport;
const std::string kFail4 = "tell: Kernal install failed.\nCould not find the kernal file on the frame disk.\n" + kSupport;
const std::string kFail5 = "tell: Kernal install failed.\nThe kernal on the frame disk is not upgradable.\n" + kSupport;
const std::string kFail6 = "tell: Kernal install failed.\nCould not open FTP connection to the frame.\n";

// Joins the parts in order. An empty part adds nothing, which is how a run without UnlockFrame is
// put together below.
Events Concat(std::initializer_list<Events> parts) {
  Events all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const std::string kBusyBox =
    "tell: Another install to the frame at 127.4.5.6 is running on this PC.\nWait until it has ended, then try "
    "again.\n";

// The lock comes after the address and before the status line of the check, so a busy frame leaves
// only the first three entries.
const Events kThroughCheck = {kAddr, "LookUpAddress", "LockFrame", kCheck, "CheckKernel"};
// NewKernelReadable stands ahead of the delete: without a new kernel to send, the old one must
// stay on the frame.
const Events kThroughDelete = Concat({kThroughCheck, {"NewKernelReadable", kDel, "DeleteKernel"}});
const Events kThroughWrite = Concat({kThroughDelete, {kWrite, "WriteKernel"}});

// `steps` holds what lies between the prompts and the final box; the test itself adds the prompts,
// the unlock and the close. `box` includes its "tell: " prefix.
struct Row {
  const char* what;
  bool ignoreAll;
  Script script;
  Events steps;
  std::string box;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.what; }

class Results : public ::testing::TestWithParam<Row> {};

// Compares the complete list. For "no address" with the mode off that is the restart prompt, the
// address status, LookUpAddress, the kFail1 box and close.
TEST_P(Results, CallsStatusTextsAndTheFinalBox) {
  const Row& r = GetParam();
  Events events;
  ScriptedFrame frame(events, r.script);
  ScriptedOperator op(events, r.ignoreAll ? "/usr/bin/quorvane -" : "/usr/bin/quorvane");
  install::RunInstall(frame, op);
  const Events prompts = r.ignoreAll ? Events{kMode, kRestart} : Events{kRestart};
  // An unlock is due when LockFrame was called and did not answer busy, so kLockUnguarded is
  // followed by one too. It comes after the box: the lock is still held while the operator reads.
  const bool locked = std::find(r.steps.begin(), r.steps.end(), "LockFrame") != r.steps.end() &&
                      r.script.lock != F::kLockBusy;
  EXPECT_EQ(events, Concat({prompts, r.steps, {r.box}, locked ? Events{"UnlockFrame"} : Events{}, {"close"}}))
      << r.what;
}

// Starts from the all-success script and lets the row change it. The lambdas must capture nothing,
// or they would not convert to a plain function pointer.
Script With(void (*change)(Script&)) {
  Script s;
  change(s);
  return s;
}

// With the mode off, the first failure ends the run with its box. An unreadable new kernel and
// both kinds of failed write share kFail3.
INSTANTIATE_TEST_SUITE_P(
    ModeOff, Results,
    ::testing::Values(
        Row{"all succeed", false, Script{}, kThroughWrite, kSuccessBox},
        Row{"no address", false, With([](Script& s) { s.lookUp = F::kLookUpFailed; }),
            {kAddr, "LookUpAddress"}, kFail1},
        Row{"no connection", false, With([](Script& s) { s.check = F::kCheckNoConnection; }),
            kThroughCheck, kFail6},
        Row{"no kernel file", false, With([](Script& s) { s.check = F::kCheckNoKernel; }),
            kThroughCheck, kFail4},
        Row{"not upgradable", false, With([](Script& s) { s.check = F::kCheckNotUpgradable; }),
            kThroughCheck, kFail5},
        Row{"no readable new kernel: nothing deleted", false,
            With([](Script& s) { s.readable = false; }),
            Concat({kThroughCheck, {"NewKernelReadable"}}), kFail3},
        Row{"delete failed", false, With([](Script& s) { s.del = F::kDeleteFailed; }),
            kThroughDelete, kFail2},
        Row{"write without connection", false,
            With([](Script& s) { s.write = F::kWriteNoConnection; }), kThroughWrite, kFail3},
        Row{"upload failed", false, With([](Script& s) { s.write = F::kWriteFailed; }),
            kThroughWrite, kFail3},
        Row{"frame busy: no connection at all", false, With([](Script& s) { s.lock = F::kLockBusy; }),
            {kAddr, "LookUpAddress", "LockFrame"}, kBusyBox},
        Row{"no lock to be had: the install goes on", false,
            With([](Script& s) { s.lock = F::kLockUnguarded; }), kThroughWrite, kSuccessBox}));

// Passed over here are a failed look-up, a missing or not upgradable kernel and a failed delete. A
// busy frame, no connection, an unreadable new kernel and a failed write still end in their boxes.
INSTANTIATE_TEST_SUITE_P(
    IgnoreAllErrors, Results,
    ::testing::Values(
        Row{"all succeed", true, Script{}, kThroughWrite, kSuccessBox},
        Row{"no address goes on", true, With([](Script& s) { s.lookUp = F::kLookUpFailed; }),
            kThroughWrite, kSuccessBox},
        Row{"no connection still stops", true,
            With([](Script& s) { s.check = F::kCheckNoConnection; }), kThroughCheck, kFail6},
        Row{"no kernel file goes on", true, With([](Script& s) { s.check = F::kCheckNoKernel; }),
            kThroughWrite, kSuccessBox},
        Row{"not upgradable goes on", true,
            With([](Script& s) { s.check = F::kCheckNotUpgradable; }), kThroughWrite, kSuccessBox},
        Row{"delete failed goes on", true, With([](Script& s) { s.del = F::kDeleteFailed; }),
            kThroughWrite, kSuccessBox},
        Row{"a failed upload is no success", true,
            With([](Script& s) {
              // Both steps fail, yet the box is the one for the write, as the failed delete was
              // passed over.
              s.del = F::kDeleteFailed;
              s.write = F::kWriteFailed;
            }),
            kThroughWrite, kFail3},
        Row{"write without connection is no success", true,
            With([](Script& s) { s.write = F::kWriteNoConnection; }), kThroughWrite, kFail3},
        Row{"no readable new kernel: nothing deleted", true,
            With([](Script& s) {
              // The failed look-up is passed over, so it is the unreadable kernel that stops this
              // run, ahead of DeleteKernel.
              s.lookUp = F::kLookUpFailed;
              s.readable = false;
            }),
            Concat({kThroughCheck, {"NewKernelReadable"}}), kFail3},
        Row{"frame busy still stops, before any connection", true,
            With([](Script& s) {
              s.lookUp = F::kLookUpFailed;
              s.lock = F::kLockBusy;
            }),
            {kAddr, "LookUpAddress", "LockFrame"}, kBusyBox}));

struct CancelRow {
  const char* commandLine;
  std::vector<int> answers;
  Events expected;
};

void PrintTo(const CancelRow& c, std::ostream* os) {
  *os << c.commandLine << ", " << c.answers.size() << " answers";
}

class Cancel : public ::testing::TestWithParam<CancelRow> {};

// `expected` is the complete list, so a frame call, a box or a close after the cancel would fail
// the row.
TEST_P(Cancel, QuitsAtOnceAndTouchesNothing) {
  const auto& c = GetParam();
  Events events;
  ScriptedFrame frame(events, Script{});
  ScriptedOperator op(events, c.commandLine, c.answers);
  install::RunInstall(frame, op);
  EXPECT_EQ(events, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Prompts, Cancel,
    ::testing::Values(CancelRow{"quorvane -", {kAnswerCancel}, {kMode, "quit"}},
                      CancelRow{"quorvane -", {kAnswerOk, kAnswerCancel}, {kMode, kRestart, "quit"}},
                      CancelRow{"quorvane", {kAnswerCancel}, {kRestart, "quit"}}));

// Both questions get 0, and the run goes on through the write as if they had been confirmed.
TEST(Prompts, OnlyCancelStopsTheRun) {
  Events events;
  ScriptedFrame frame(events, Script{});
  ScriptedOperator op(events, "quorvane -", {0, 0});  // a box that could not be shown
  install::RunInstall(frame, op);
  EXPECT_EQ(events, Concat({{kMode, kRestart}, kThroughWrite, {kSuccessBox, "UnlockFrame", "close"}}));
}

// The list stops at CheckKernel: the exception passes through RunInstall with no box, no
// UnlockFrame and no close. The second run begins again at the restart prompt and asks for the
// lock once more.
TEST(SessionError, EscapesTheRunWithoutABoxAndAFurtherRunStartsAfresh) {
  Events events;
  Script script;
  script.throwInCheck = true;
  ScriptedFrame frame(events, script);
  ScriptedOperator op(events, "quorvane");
  EXPECT_THROW(install::RunInstall(frame, op), CSessionError);
  EXPECT_EQ(events, Concat({{kRestart}, kThroughCheck}));
  events.clear();
  EXPECT_THROW(install::RunInstall(frame, op), CSessionError);
  EXPECT_EQ(events, Concat({{kRestart}, kThroughCheck}));
}

// The whole line is searched, the program's own path included: /opt/frame-tools/quorvane turns the
// mode on by its folder name, with no argument given.
TEST(Mode, AnyHyphenAnywhereInTheCommandLine) {
  const struct {
    const char* line;
    bool on;
  } rows[] = {
      {"/usr/bin/quorvane", false},
      {"/opt/frame-tools/quorvane", true},
      {"quorvane -x", true},
      {"quorvane a-b", true},
      {"quorvane - - --", true},
      {"quorvane /x", false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(install::IgnoreAllErrors(r.line), r.on) << r.line;
}

}  // namespace
