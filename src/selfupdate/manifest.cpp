/*
 * Reads the update manifest and picks the release this build may take. parse checks the document
 * strictly, keeps the version both as written and as parsed, and keeps only the entry for the
 * platform it is asked about. offer_for then compares versions and looks up that one entry.
 */
#include "selfupdate/manifest.h"

#include <fmt/format.h>

#include "support/json.h"
#include "support/text.h"

namespace hub::selfupdate {

// The manifest key for this build: operating system and architecture joined by a dash, such as
// "linux-x86_64"; an architecture not listed here gives, for example, "linux-unknown".
std::string_view this_platform() {
#if defined(__APPLE__)
#define HUB_OS "darwin"
#else
#define HUB_OS "linux"
#endif
#if defined(__x86_64__)
  return HUB_OS "-x86_64";
#elif defined(__aarch64__)
  return HUB_OS "-aarch64";
#else
  return HUB_OS "-unknown";
#endif
#undef HUB_OS
}

tl::expected<Manifest, std::string> Manifest::parse(std::string_view text, std::string_view platform) {
  auto unreadable = [](const std::string& why) {
    return tl::unexpected(fmt::format("the update manifest could not be read: {}", why));
  };
  auto document = json::parse_strict(text);
  if (!document) return unreadable(document.error());
  Manifest m;
  auto version = json::get_string(*document, "version");
  if (!version) return unreadable(version.error());
  auto parsed = support::SemanticVersion::parse(*version);
  if (!parsed) {
    return unreadable(
        fmt::format("`{}` is not a semantic version", support::escaped(*version, support::ControlEscape::hex)));
  }
  m.version = *version;
  m.parsed_version = *parsed;
  auto notes = json::get_optional_string(*document, "notes");
  if (!notes) return unreadable(notes.error());
  m.notes = *notes;
  auto pub_date = json::get_optional_string(*document, "pub_date");
  if (!pub_date) return unreadable(pub_date.error());
  m.pub_date = *pub_date;
  auto platforms = json::field(*document, "platforms");
  if (!platforms) return unreadable(platforms.error());
  // "platforms" must be an object even when it has no key for this platform.
  if (auto object = json::as_object(**platforms); !object) return unreadable(object.error());
  // Entries for other platforms are never read, so a malformed one does not fail parsing; with no
  // entry here, platforms stays empty and offer_for offers nothing.
  if (const json::Json* entry = json::optional_field(**platforms, platform)) {
    auto url = json::get_string(*entry, "url");
    if (!url) return unreadable(url.error());
    auto signature = json::get_string(*entry, "signature");
    if (!signature) return unreadable(signature.error());
    m.platforms.emplace(std::string(platform), PlatformRelease{*url, *signature});
  }
  return m;
}

std::optional<Offer> offer_for(const Manifest& manifest, const support::SemanticVersion& running,
                               std::string_view platform) {
  // Equal or lower precedence offers nothing: a manifest at 1.2.0 against a running 1.2.0 gives
  // none.
  if (support::compare_precedence(manifest.parsed_version, running) <= 0) return std::nullopt;
  const auto it = manifest.platforms.find(platform);
  if (it == manifest.platforms.end()) return std::nullopt;
  // Carries the version as written in the manifest, not its parsed form.
  return Offer{manifest.version, manifest.notes, it->second};
}

}  // namespace hub::selfupdate
