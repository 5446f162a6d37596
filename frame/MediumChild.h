// Work on a medium done in a child process. A medium that stops answering
// (a FUSE or network file system whose server hangs) holds whoever touches
// it where no signal ends it, and a thread held so keeps its whole process
// from ending. A child process held so is left behind instead: it is
// killed and never waited for, the program ends, and the kernel hands the
// child to another parent, which reaps it once the medium lets it go.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mediumchild {

// What the child runs: it writes its answer to `report`, then returns, and
// the child ends. The process that forks it may run other threads, so the
// work takes no lock: no allocation, no stdio, only system calls and code
// of its own on memory that was there before the fork.
using Work = std::function<void(int report)>;

enum class Outcome : std::uint8_t {
  kAnswered,   // every child has answered
  kOutOfTime,  // the deadline passed first
  kEnded,      // the end descriptor became readable first
};

class CMediumChild;

// Waits until every child in `children` has answered, `deadline` has passed
// or `endFd` (-1 for none) is readable, whichever comes first; an answer
// already written when the deadline passes counts. Children that have not
// answered then are left to their destructors.
Outcome Await(const std::vector<CMediumChild*>& children,
              std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
              int endFd = -1);

class CMediumChild {
 public:
  // Starts `work` in a child that keeps open only its report and `keep`
  // (-1 for none), with every signal but SIGKILL held off: nothing of the
  // program's runs in it. No child when the process cannot fork: it has
  // answered, with nothing.
  explicit CMediumChild(const Work& work, int keep = -1);
  // A child that has not answered is abandoned: killed and not waited for.
  ~CMediumChild();
  CMediumChild(const CMediumChild&) = delete;
  CMediumChild& operator=(const CMediumChild&) = delete;

  // True once the child has closed its report, by ending.
  bool Answered() const { return m_report < 0; }
  // What the child wrote to its report.
  const std::string& Answer() const { return m_answer; }

 private:
  friend Outcome Await(const std::vector<CMediumChild*>&, std::chrono::steady_clock::time_point, int);
  // Takes what the report holds; closes it at its end.
  void ReadReport();

  pid_t m_pid = -1;
  int m_report = -1;
  std::string m_answer;
};

// Writes every byte, through EINTR and short writes; what a child reports
// and copies with. False on an error.
bool WriteAll(int fd, const char* data, std::size_t size);

}  // namespace mediumchild
