// Small stand-ins around the install sequence: an operator who answers
// every prompt with OK, and a frame whose address is already known.
#pragma once

#include <string>
#include <vector>

#include "TargetOperations.h"
#include "OperatorInterface.h"

namespace testsupport {

// Answers every prompt with OK; keeps the status texts and the final box.
class OkOperator : public COperatorInterface {
 public:
  void SetStatusText(const std::string& text) override { statuses.push_back(text); }
  int Confirm(const std::string&) override { return kAnswerOk; }
  void Tell(const std::string& text) override { box = text; }
  void CloseDialog() override {}
  std::string CommandLine() override { return commandLine; }
  void Quit() override {}
  std::string commandLine = "quorvane";
  std::vector<std::string> statuses;
  std::string box;
};

// The operations of a frame target whose address is set already.
struct KnownAddress : CTargetOperations {
  using CTargetOperations::CTargetOperations;
  bool LookUpAddress() override { return CFrameResults::kLookUpDone; }
};

}  // namespace testsupport
