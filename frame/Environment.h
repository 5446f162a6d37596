// Settings from the environment: a variable that is unset or empty leaves
// the default.
#pragma once

#include <cstdlib>

namespace environment {

// The value of `name`, or `fallback` (which may be null) when it has none.
inline const char* ValueOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? value : fallback;
}

}  // namespace environment
