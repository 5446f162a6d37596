// File names as the frame and DOS compare them: ASCII letters without
// regard to case, every other byte exactly. Never the C library's case
// functions: they follow the user's locale, and under a Turkish one "I" and
// "i" are different letters.
#pragma once

#include <string_view>

namespace names {

constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

}  // namespace names
