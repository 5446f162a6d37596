// The machine-wide store: a registry export file (.reg) standing where the
// Windows registry stood. Read only; the program never writes it.
#pragma once

#include <cstdint>
#include <iostream>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

using Bytes = std::vector<std::uint8_t>;

// Default location of the store, and the variable that names another one.
inline constexpr const char* kDefaultStorePath = "/etc/quorvane/registry.reg";
inline constexpr const char* kStorePathVariable = "QUORVANE_REGISTRY";

// A logical line (continuations joined) longer than this is not a value
// regedit would write; it counts as unparseable.
inline constexpr std::size_t kMaxLogicalLine = 1u << 20;

// The header is the first line; a file whose first line runs longer than
// this is no export.
inline constexpr std::size_t kMaxHeaderLine = 256;

// The path of the store file this process reads.
std::string StorePath();

// A value as the store holds it: its raw bytes, what the file says it is
// ("a dword", ...) and the key it stands under.
struct Value {
  Bytes bytes;
  std::string type;
  std::string key;
};

// Finds value `valueName` under key `keyPath` (for example
// "HKEY_LOCAL_MACHINE\SOFTWARE\...") in a .reg export read from `in`.
// Key and value names are compared without regard to case. A key under
// HKEY_LOCAL_MACHINE\SOFTWARE is also found under
// HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node, where regedit on a 64-bit
// Windows exports a 32-bit program's key; where the file has both keys,
// the one without WOW6432Node is the key, whichever comes first. Yields the
// value, or nothing for "no such key or value". A file without a
// recognised header has no keys at all.
std::optional<Value> FindTypedValue(std::istream& in, std::string_view keyPath,
                                    std::string_view valueName);
// The value's raw bytes alone.
std::optional<Bytes> FindValue(std::istream& in, std::string_view keyPath,
                               std::string_view valueName);

// The same, on the store file at `path`; a missing or unreadable file, or
// anything but a regular file (a device, a pipe), has no keys. So has a
// file that others than root and the user running the program could
// change: one they own or may write, or one below any folder from the root
// down that they own or may write, following symbolic links (a sticky
// folder only where the entry on the way in it is theirs); `log` is then
// told in one line which file or folder and why.
std::optional<Value> FindTypedValueInFile(const std::string& path, std::string_view keyPath,
                                          std::string_view valueName, std::ostream& log = std::cerr);
std::optional<Bytes> FindValueInFile(const std::string& path,
                                     std::string_view keyPath,
                                     std::string_view valueName,
                                     std::ostream& log = std::cerr);

// The same, for a value that must be exactly `size` bytes long: one of
// another length is none, and `log` is told in one line what the value is
// and how long.
std::optional<Bytes> FindSizedValueInFile(const std::string& path, std::string_view keyPath,
                                          std::string_view valueName, std::size_t size,
                                          std::ostream& log = std::cerr);

}  // namespace store
