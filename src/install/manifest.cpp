#include "install/manifest.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "install/files.h"
#include "settings/settings.h"
#include "support/atomic_file.h"
#include "support/json.h"
#include "support/paths.h"
#include "support/text.h"

namespace hub::install {

namespace fs = std::filesystem;
using json::Json;
using json::OJson;

namespace {

using detail::path_text;

template <typename T>
using Read = json::Read<T>;

constexpr std::string_view kManifestName = "installed.json";
constexpr std::string_view kSetAsideName = "installed.json.unreadable";

tl::unexpected<std::string> bad(std::string text) {
  return tl::unexpected(std::move(text));
}

Read<Format> read_format(const Json& value) {
  auto text = json::as_string(value);
  if (!text) return bad(text.error());
  if (*text == "vst3") return Format::vst3;
  if (*text == "au") return Format::au;
  return bad(fmt::format("unknown variant `{}`, expected `vst3` or `au`", *text));
}

Read<InstallKind> read_kind(const Json& value) {
  auto text = json::as_string(value);
  if (!text) return bad(text.error());
  if (*text == "plugin") return InstallKind::plugin;
  if (*text == "content") return InstallKind::content;
  return bad(fmt::format("unknown variant `{}`, expected `plugin` or `content`", *text));
}

constexpr std::string_view kBundleFields[] = {"name", "id", "path", "format"};
constexpr std::string_view kStoredFields[] = {"product_slug", "kind",  "bundles", "bundle_name",
                                              "bundle_id",    "files", "version", "path"};

Read<Bundle> read_bundle(const Json& value) {
  auto bundle = json::Record::read(value, kBundleFields);
  if (!bundle) return bad(bundle.error());
  auto name = bundle->get_string("name");
  if (!name) return bad(name.error());
  auto id = bundle->get_string("id");
  if (!id) return bad(id.error());
  auto path = bundle->get_string("path");
  if (!path) return bad(path.error());
  auto format = bundle->field("format");
  if (!format) return bad(format.error());
  auto parsed_format = read_format(**format);
  if (!parsed_format) return bad(parsed_format.error());
  return Bundle{std::move(*name), std::move(*id), std::move(*path), *parsed_format};
}

// The older layout named a plug-in's one bundle by two top-level keys. They become a bundle only
// for a plug-in record without bundles whose name has a plug-in extension; otherwise they are
// dropped.
std::optional<Bundle> legacy_bundle(const Installed& record, const std::optional<std::string>& bundle_name,
                                    const std::optional<std::string>& bundle_id) {
  if (!record.bundles.empty() || record.kind != InstallKind::plugin || !bundle_name || !bundle_id) {
    return std::nullopt;
  }
  const auto ext = support::extension(*bundle_name);
  if (ext == "component") return Bundle{*bundle_name, *bundle_id, record.path, Format::au};
  if (ext == "vst3") return Bundle{*bundle_name, *bundle_id, record.path, Format::vst3};
  return std::nullopt;
}

Read<Installed> read_record(const Json& value) {
  auto stored = json::Record::read(value, kStoredFields);
  if (!stored) return bad(stored.error());
  Installed record;
  auto slug = stored->get_string("product_slug");
  if (!slug) return bad(slug.error());
  record.product_slug = std::move(*slug);
  // A key that may be left out; present, it must hold a value of its type (null included).
  auto kind = stored->find("kind");
  if (!kind) return bad(kind.error());
  if (*kind != nullptr) {
    auto parsed = read_kind(**kind);
    if (!parsed) return bad(parsed.error());
    record.kind = *parsed;
  }
  auto bundles = stored->find("bundles");
  if (!bundles) return bad(bundles.error());
  if (*bundles != nullptr) {
    auto list = json::as_array(**bundles);
    if (!list) return bad(list.error());
    for (const auto& item : **list) {
      auto bundle = read_bundle(item);
      if (!bundle) return bad(bundle.error());
      record.bundles.push_back(std::move(*bundle));
    }
  }
  auto bundle_name = stored->get_optional_string("bundle_name");
  if (!bundle_name) return bad(bundle_name.error());
  auto bundle_id = stored->get_optional_string("bundle_id");
  if (!bundle_id) return bad(bundle_id.error());
  auto files = stored->find("files");
  if (!files) return bad(files.error());
  if (*files != nullptr) {
    auto list = json::as_array(**files);
    if (!list) return bad(list.error());
    for (const auto& item : **list) {
      auto file = json::as_string(item);
      if (!file) return bad(file.error());
      record.files.push_back(std::move(*file));
    }
  }
  auto version = stored->get_string("version");
  if (!version) return bad(version.error());
  record.version = std::move(*version);
  auto path = stored->get_string("path");
  if (!path) return bad(path.error());
  record.path = std::move(*path);
  if (auto bundle = legacy_bundle(record, *bundle_name, *bundle_id)) record.bundles.push_back(std::move(*bundle));
  return record;
}

OJson bundle_json(const Bundle& bundle) {
  OJson out;
  out["name"] = bundle.name;
  out["id"] = bundle.id;
  out["path"] = bundle.path;
  out["format"] = format_name(bundle.format);
  return out;
}

enum class FileRead { text, missing, failed };

// The manifest's bytes. A missing file is no failure; anything else that keeps the bytes from
// being read is, with the system's description.
FileRead read_whole(const fs::path& path, std::string& out, std::string& problem) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return FileRead::missing;
    problem = std::strerror(errno);
    return FileRead::failed;
  }
  char buffer[1 << 14];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      problem = std::strerror(errno);
      ::close(fd);
      return FileRead::failed;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return FileRead::text;
}

}  // namespace

std::string_view format_name(Format format) {
  return format == Format::au ? "au" : "vst3";
}

std::string_view format_label(Format format) {
  return format == Format::au ? "AU" : "VST3";
}

std::string_view kind_name(InstallKind kind) {
  return kind == InstallKind::content ? "content" : "plugin";
}

OJson to_json(const Installed& installed) {
  OJson out;
  out["product_slug"] = installed.product_slug;
  out["kind"] = kind_name(installed.kind);
  out["bundles"] = OJson::array();
  for (const auto& bundle : installed.bundles) out["bundles"].push_back(bundle_json(bundle));
  out["files"] = OJson::array();
  for (const auto& file : installed.files) out["files"].push_back(file);
  out["version"] = installed.version;
  out["path"] = installed.path;
  return out;
}

std::string serialise_manifest(const std::vector<Installed>& records) {
  OJson out = OJson::array();
  for (const auto& record : records) out.push_back(to_json(record));
  return json::dump_pretty(out);
}

tl::expected<std::vector<Installed>, std::string> parse_manifest(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return bad(parsed.error());
  auto list = json::as_array(*parsed);
  if (!list) return bad(list.error());
  std::vector<Installed> records;
  for (size_t i = 0; i < (*list)->size(); ++i) {
    auto record = read_record((**list)[i]);
    if (!record) return bad(fmt::format("{} in record {}", record.error(), i + 1));
    records.push_back(std::move(*record));
  }
  return records;
}

Result<fs::path> manifest_path(const platform::Environment& env) {
  fs::path dir = HUB_TRY(settings::data_dir(env));
  return dir / kManifestName;
}

Result<std::vector<Installed>> manifest(const platform::Environment& env) {
  const fs::path path = HUB_TRY(manifest_path(env));
  std::string text, problem;
  switch (read_whole(path, text, problem)) {
    case FileRead::missing:
      return std::vector<Installed>{};
    case FileRead::failed:
      // Nothing is moved: a file the Hub cannot open now may well be readable later.
      return fail(HubError::internal(fmt::format("could not read {}: {}", path_text(path), problem)));
    case FileRead::text:
      break;
  }
  auto records = support::is_valid_utf8(text) ? parse_manifest(text) : bad("the file is not UTF-8 text");
  if (records) return std::move(*records);
  // Set aside so that the next record starts afresh and the old content survives for the user.
  // rename() replaces whatever lies at the new name, a planted link included, without following it.
  const fs::path aside = path.parent_path() / kSetAsideName;
  (void)std::rename(path.c_str(), aside.c_str());
  return fail(HubError::internal(
      fmt::format("The record of what is installed could not be read ({}). The old file has been kept at {} \u2014 "
                  "nothing on disk was changed, and installing again will rebuild it.",
                  records.error(), path_text(aside))));
}

Result<void> record(const platform::Environment& env, const Installed& installed) {
  std::vector<Installed> records = HUB_TRY(manifest(env));
  std::erase_if(records, [&](const Installed& r) { return r.product_slug == installed.product_slug; });
  records.push_back(installed);
  return write_manifest(env, records);
}

Result<void> write_manifest(const platform::Environment& env, const std::vector<Installed>& records) {
  const fs::path path = HUB_TRY(manifest_path(env));
  auto written = support::write_atomic(path, serialise_manifest(records));
  if (!written) {
    return fail(HubError::internal(fmt::format("could not write the install record: {}", written.error().detail)));
  }
  return {};
}

}  // namespace hub::install
