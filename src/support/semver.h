#pragma once

// Semantic version numbers (major.minor.patch, an optional pre-release and optional build
// metadata), read strictly and compared by precedence: build metadata never counts, a
// pre-release comes before its release, and pre-release identifiers compare numerically when
// both are numbers and as ASCII text otherwise.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hub::support {

struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre_release;  // the dot-separated identifiers after "-"
  std::string build;                     // the text after "+", kept only for writing back

  // None unless `text` is exactly one semantic version: no leading "v", no white space, no
  // leading zeros in numbers, nothing that overflows.
  static std::optional<SemanticVersion> parse(std::string_view text);

  // The version written back in its dotted form.
  std::string text() const;
};

// Precedence: less means older. Versions that differ only in build metadata are equivalent.
std::weak_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace hub::support
