/*
 * Reads version texts into major, minor, patch and pre-release identifiers and ranks two of them,
 * so that update_state can compare the disk's installed version with the caller's latest one.
 * parse splits at the first dash, then at dots; precedence ranks the three numbers, then the
 * pre-release identifiers. compare turns a missing side into not_installed or no_release, and an
 * unreadable one into unknown, before ranking.
 */
#include "updates/updates.h"

#include <algorithm>

#include "install/state.h"
#include "support/text.h"

namespace hub::updates {

namespace {

// The pieces of `text` between the separators, empty pieces included ("a..b" has three).
std::vector<std::string_view> split(std::string_view text, char separator) {
  // Always at least one piece: an empty text gives one empty piece, and "1.2.3" gives three, the
  // last pushed when find answers npos.
  std::vector<std::string_view> out;
  while (true) {
    const size_t at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// An optional "+" followed by one or more ASCII digits whose value fits in 64 bits.
std::optional<uint64_t> number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Overflow guard before multiplying: with value 1844674407370955161, a digit 5 still fits
    // (UINT64_MAX itself) and a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Numeric identifiers rank below alphanumeric ones and compare by value; alphanumeric ones
// compare as unsigned bytes, a prefix before the longer text.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const auto na = number(a);
  const auto nb = number(b);
  // Leading zeros and "+" vanish here, so "07" and "7" rank equal, and "2" ranks below "alpha".
  if (na && nb) return *na <=> *nb;
  if (na) return std::strong_ordering::less;
  if (nb) return std::strong_ordering::greater;
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) <=> static_cast<unsigned char>(y);
  });
}

std::strong_ordering precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its own pre-releases.
  if (a.pre.empty() || b.pre.empty()) return b.pre.size() <=> a.pre.size();
  const size_t shared = std::min(a.pre.size(), b.pre.size());
  for (size_t i = 0; i < shared; ++i) {
    if (auto c = compare_identifiers(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // All shared identifiers equal: the longer list ranks higher, as "alpha" below "alpha.1".
  return a.pre.size() <=> b.pre.size();
}

}  // namespace

std::string_view status_name(UpdateStatus status) {
  switch (status) {
    case UpdateStatus::not_installed:
      return "not_installed";
    case UpdateStatus::up_to_date:
      return "up_to_date";
    case UpdateStatus::update_available:
      return "update_available";
    case UpdateStatus::no_release:
      return "no_release";
    case UpdateStatus::unknown:
      return "unknown";
  }
  return "unknown";
}

std::optional<Version> parse(std::string_view text) {
  text = support::trim_unicode(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  std::string_view core = text;
  std::optional<std::string_view> pre;
  // Only the first dash splits, so "1.2.3-rc-1" has the single identifier "rc-1"; a trailing dash
  // leaves an empty pre-release and fails.
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    if (pre->empty()) return std::nullopt;
  }
  const auto fields = split(core, '.');
  // Exactly three fields, each a number: "1.2" and "1..2.3" both fail here.
  if (fields.size() != 3) return std::nullopt;
  Version version;
  uint64_t* const slots[] = {&version.major, &version.minor, &version.patch};
  for (size_t i = 0; i < 3; ++i) {
    const auto value = number(fields[i]);
    if (!value) return std::nullopt;
    *slots[i] = *value;
  }
  if (pre) {
    for (const auto identifier : split(*pre, '.')) {
      if (identifier.empty()) return std::nullopt;
      version.pre.emplace_back(identifier);
    }
  }
  return version;
}

UpdateStatus compare(const std::optional<std::string>& installed, const std::optional<std::string>& latest) {
  if (!installed) return UpdateStatus::not_installed;
  if (!latest) return UpdateStatus::no_release;
  const auto have = parse(*installed);
  const auto offered = parse(*latest);
  if (!have || !offered) return UpdateStatus::unknown;
  // An installed version equal to or above the latest counts as up to date; only a strictly lower
  // one offers an update.
  return precedence(*have, *offered) < 0 ? UpdateStatus::update_available : UpdateStatus::up_to_date;
}

json::OJson UpdateState::to_json() const {
  json::OJson out;
  out["product_slug"] = product_slug;
  out["installed_version"] = installed_version ? json::OJson(*installed_version) : json::OJson(nullptr);
  out["latest_version"] = latest_version ? json::OJson(*latest_version) : json::OJson(nullptr);
  out["status"] = status_name(status);
  return out;
}

Result<UpdateState> update_state(const install::Services& services, const std::string& slug,
                                 const std::optional<std::string>& latest) {
  const install::InstallState state = HUB_TRY(install::state(services, slug));
  std::optional<std::string> installed;
  // No installed record leaves installed empty, which compare answers as not_installed before it
  // looks at latest.
  if (state.installed) installed = state.installed->version;
  return UpdateState{slug, installed, latest, compare(installed, latest)};
}

}  // namespace hub::updates
