// Any bytes as the machine store: the reader must neither crash nor hang,
// and what it yields for a value is consistent with reading it again, its
// type and key read with it.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "MachineStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  constexpr char kKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlisdore\\Install";
  for (const char* name : {"FrameIPAddr", "", "Blob"}) {
    std::istringstream first(bytes);
    std::istringstream second(bytes);
    std::istringstream third(bytes);
    const auto value = store::FindValue(first, kKey, name);
    if (value != store::FindValue(second, kKey, name)) std::abort();
    const auto typed = store::FindTypedValue(third, kKey, name);
    if (typed.has_value() != value.has_value() || (typed && (typed->bytes != *value || typed->type.empty())))
      std::abort();
  }
  return 0;
}
