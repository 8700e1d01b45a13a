#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <optional>
#include <string>

#include "platform/open_files.h"

namespace hub::platform {

namespace {

constexpr std::string_view kPrefix = "/proc/self/fd/";

// Whether a path can start at `at` in `text`: at the start, after white space, an opening quote or
// parenthesis. Any other byte before the slash (a letter, a digit, another slash) makes it part of
// a longer path, such as a package member's ".../Resources/proc/self/fd/3", which is no name of
// this process's.
bool starts_a_path(std::string_view text, size_t at) {
  if (at == 0) return true;
  const std::string_view before = text.substr(0, at);
  const auto c = static_cast<unsigned char>(before.back());
  if (std::isspace(c) != 0 || std::string_view("'\"`(").find(static_cast<char>(c)) != std::string_view::npos) {
    return true;
  }
  // The opening quote that tools use in a UTF-8 locale.
  return before.ends_with("\u2018");
}

// Whether a descriptor's number that ends before `at` in `text` ends a path component there: at a
// slash, white space, a closing quote or parenthesis, the colon before what a tool says of a path,
// or the end; anything else makes it a name no descriptor has.
bool ends_a_number(std::string_view text, size_t at) {
  if (at == text.size()) return true;
  const std::string_view after = text.substr(at);
  const auto c = static_cast<unsigned char>(after.front());
  if (std::isspace(c) != 0 || std::string_view("/'\"):").find(static_cast<char>(c)) != std::string_view::npos) {
    return true;
  }
  // The closing quote that tools use in a UTF-8 locale.
  return after.starts_with("\u2019");
}

// The descriptor that the decimal `digits` name, when they name one at all.
std::optional<int> descriptor(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  long long value = 0;
  for (const char digit : digits) {
    value = value * 10 + (digit - '0');
    if (value > INT_MAX) return std::nullopt;
  }
  return static_cast<int>(value);
}

}  // namespace

std::filesystem::path path_of_open(int fd) {
  // The process's own descriptor table: each entry leads to the open file itself, not to a name.
  return std::filesystem::path("/proc/self/fd") / std::to_string(fd);
}

std::string known_paths_in(std::string_view text, const std::vector<int>& handed) {
  std::string out;
  size_t copied = 0;  // text before this is in `out` already
  for (size_t found = text.find(kPrefix); found != std::string_view::npos; found = text.find(kPrefix, found + 1)) {
    const size_t digits = found + kPrefix.size();
    size_t end = digits;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
    const std::optional<int> fd = descriptor(text.substr(digits, end - digits));
    if (!fd || std::find(handed.begin(), handed.end(), *fd) == handed.end() || !starts_a_path(text, found) ||
        !ends_a_number(text, end)) {
      continue;
    }
    // The link the system keeps for each descriptor names what it has open, as it is named now.
    const std::string open(text.substr(found, end - found));
    char target[4096];
    const ssize_t n = ::readlink(open.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target || target[0] != '/') continue;
    out.append(text.substr(copied, found - copied));
    out.append(target, static_cast<size_t>(n));
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace hub::platform
