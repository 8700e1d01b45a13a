/*
 * Builds and reads back the tags and file names of install work. fresh_tag makes "<pid>-<n>-<8
 * hex>" tags and is_tag checks that shape. The journal, progress and workspace readers take a tag
 * back out of a file name and refuse any tag that is_tag rejects.
 */
#include "install/names.h"

#include <unistd.h>

#include <charconv>

#include "support/random.h"
#include "support/sha256.h"
#include "support/text.h"

namespace hub::install::names {

namespace {

constexpr std::string_view kJournalPrefix = "install-";

// Empty text is refused, so a tag part such as the empty one in "-5" fails.
bool all_of(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

std::optional<std::string> tag_between(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // The tag must be non-empty: "install-.journal", exactly prefix plus suffix, is refused here.
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  const std::string_view tag = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (!is_tag(tag)) return std::nullopt;
  return std::string(tag);
}

}  // namespace

std::string fresh_tag(uint64_t n) {
  // Only 32 random bits are kept, which {:08x} writes as the exact eight lower-case hex digits
  // is_tag requires.
  const auto salt = static_cast<uint32_t>(support::unguessable_bits());
  return fmt::format("{}-{}-{:08x}", static_cast<uint32_t>(::getpid()), n, salt);
}

std::string product_lock(std::string_view slug) {
  if (support::is_product_slug(slug)) return fmt::format("product-{}.lock", slug);
  return fmt::format("product-x{}.lock", support::sha256_hex(slug));
}

// Example: "12-3-0a1b2c3d" passes, and so does the older "12-3". "12-3-0A1B2C3D" fails on upper
// case, and "12-3-abc" fails on length.
bool is_tag(std::string_view tag) {
  constexpr std::string_view kDigits = "0123456789";
  const size_t first = tag.find('-');
  if (first == std::string_view::npos || !all_of(tag.substr(0, first), kDigits)) return false;
  const std::string_view rest = tag.substr(first + 1);
  const size_t second = rest.find('-');
  if (second == std::string_view::npos) return all_of(rest, kDigits);
  return all_of(rest.substr(0, second), kDigits) && rest.size() - second - 1 == 8 &&
         all_of(rest.substr(second + 1), "0123456789abcdef");
}

std::optional<uint32_t> workspace_owner(std::string_view name) {
  const auto tag = tag_between(name, "open-", "");
  // Only the "<pid>-<n>" form that workspace() makes is accepted; a tag with a second hyphen has
  // find != rfind and is refused.
  if (!tag || tag->find('-') != tag->rfind('-')) return std::nullopt;
  uint32_t pid = 0;
  // Only the digits before the hyphen are parsed; a pid too large for 32 bits is an error, and the
  // name is refused.
  const auto [end, ec] = std::from_chars(tag->data(), tag->data() + tag->find('-'), pid);
  if (ec != std::errc() || pid == 0) return std::nullopt;
  return pid;
}

std::optional<std::string> journal_tag(std::string_view name) {
  return tag_between(name, kJournalPrefix, ".journal");
}

std::optional<std::string> progress_tag(std::string_view name) {
  return tag_between(name, kJournalPrefix, ".progress");
}

}  // namespace hub::install::names
