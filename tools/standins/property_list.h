#pragma once

// Property lists as the PlistBuddy stand-in reads them: XML or binary, parsed by libplist.
// libplist trusts its input further than a reader of files from elsewhere may, so a list is looked
// at before and after parsing and refused as unreadable when
//   - a key or a string holds a zero byte: libplist aborts when such a value is read, and its
//     lookups would take "CFBundleIdentifier\0anything" for "CFBundleIdentifier";
//   - its values are nested more than kMaxPropertyListDepth deep: libplist and the printer read
//     them recursively, and enough depth overflows the stack;
//   - it is binary and unfolds into more than kMaxUnfoldedValues values or kMaxUnfoldedBytes of
//     text and data: a binary list may use one object many times, and libplist copies it at every
//     use, so a list of a few hundred bytes could otherwise fill the memory.
// Real Info.plist files are a few kilobytes, a few levels deep, and share nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace standins {

inline constexpr uint64_t kMaxPropertyListBytes = 1 << 20;
inline constexpr size_t kMaxPropertyListDepth = 64;
inline constexpr uint64_t kMaxUnfoldedValues = 1 << 18;
inline constexpr uint64_t kMaxUnfoldedBytes = 16 << 20;

enum class PrintFailure { unreadable, no_entry };

// What `PlistBuddy -c "Print ENTRY"` prints for `entry` (":KEY:KEY..." with array indexes as
// numbers, or "" for the whole list) of the property list `list`, without the final line feed.
tl::expected<std::string, PrintFailure> print_entry(std::string_view list, std::string_view entry);

}  // namespace standins
