// An operator who answers every prompt with OK and keeps the final box.
#pragma once

#include <string>

#include "OperatorInterface.h"

namespace testsupport {

class OkOperator : public COperatorInterface {
 public:
  void SetStatusText(const std::string&) override {}
  int Confirm(const std::string&) override { return kAnswerOk; }
  void Tell(const std::string& text) override { box = text; }
  void CloseDialog() override {}
  std::string CommandLine() override { return "quorvane"; }
  void Quit() override {}
  std::string box;
};

}  // namespace testsupport
