// Info.plist files as the PlistBuddy stand-in reads them: never an abort, a crash or a runaway,
// whatever the bytes; the whole list is printed as well as one key, so every kind of value is read.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "property_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view list(reinterpret_cast<const char*>(data), size);
  const auto whole = standins::print_entry(list, "");
  const auto identifier = standins::print_entry(list, ":CFBundleIdentifier");
  // A list is readable or not as a whole, whatever entry is asked for.
  const auto unreadable = [](const auto& printed) {
    return !printed && printed.error() == standins::PrintFailure::unreadable;
  };
  if (unreadable(whole) != unreadable(identifier)) __builtin_trap();
  return 0;
}
