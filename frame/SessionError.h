// Raised when an FTP session cannot be created at all. It is not a result
// code: the frame operations let it pass to their caller.
#pragma once

#include <stdexcept>

class CSessionError : public std::runtime_error {
 public:
  CSessionError() : std::runtime_error("The FTP session to the frame cannot be created.") {}
};
