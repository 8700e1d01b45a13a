#include "install/manifest.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "install/files.h"
#include "install/lock_files.h"
#include "settings/settings.h"
#include "support/atomic_file.h"
#include "support/json.h"
#include "support/paths.h"
#include "verify/verify.h"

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

// A fault of one record: what is wrong, and the way from the record to the value at fault (none:
// the record itself), so that the message can say where in the file it lies.
struct Fault {
  std::string what;
  std::vector<json::Step> path = {};
  json::Locate at = json::Locate::value;
};

template <typename T>
using Checked = tl::expected<T, Fault>;

// A failed read of the value that `path` leads to.
template <typename T>
Checked<T> at(std::vector<json::Step> path, Read<T> read) {
  if (!read) return tl::unexpected(Fault{std::move(read).error(), std::move(path)});
  return std::move(*read);
}

// The fault of a value inside another, seen from the outer one.
Fault inside(json::Step step, Fault fault) {
  fault.path.insert(fault.path.begin(), step);
  return fault;
}

// The fields of one record, read so that a fault says where it lies: a missing field at the
// record, a key given twice where it is given again, a value of the wrong shape where it starts.
class Fields {
 public:
  static Checked<Fields> read(const Json& value, std::span<const std::string_view> names) {
    auto record = json::Record::read(value, names);
    if (!record) return tl::unexpected(Fault{std::move(record).error()});
    return Fields(*record, names);
  }

  // The way to a field, by its key in an object and by its place in an array.
  json::Step step(std::string_view key) const {
    return json::Step{static_cast<size_t>(std::find(names_.begin(), names_.end(), key) - names_.begin()), key};
  }

  // The value of `key`; nullptr when it is missing (null is a value here).
  Checked<const Json*> find(std::string_view key) const {
    auto found = record_.find(key);
    if (!found) return tl::unexpected(Fault{std::move(found).error(), {step(key)}, json::Locate::key});
    return *found;
  }

  Checked<const Json*> required(std::string_view key) const {
    const Json* value = HUB_TRY(find(key));
    if (value == nullptr) return tl::unexpected(Fault{record_.field(key).error()});
    return value;
  }

  Checked<std::string> text(std::string_view key) const {
    const Json* value = HUB_TRY(required(key));
    return at({step(key)}, json::as_string(*value));
  }

  // Missing or null: none.
  Checked<std::optional<std::string>> optional_text(std::string_view key) const {
    const Json* value = HUB_TRY(find(key));
    if (value == nullptr || value->is_null()) return std::nullopt;
    return at({step(key)}, json::as_string(*value));
  }

 private:
  Fields(json::Record record, std::span<const std::string_view> names) : record_(record), names_(names) {}

  json::Record record_;
  std::span<const std::string_view> names_;
};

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
// The note of mount folders is a key of its own beside those: a record written as the list of its
// fields keeps the eight places it has always had, and has no note.
constexpr std::string_view kNoteFields[] = {"mount_roots"};

Checked<Bundle> read_bundle(const Json& value) {
  const Fields bundle = HUB_TRY(Fields::read(value, kBundleFields));
  std::string name = HUB_TRY(bundle.text("name"));
  std::string id = HUB_TRY(bundle.text("id"));
  std::string path = HUB_TRY(bundle.text("path"));
  const Json* format = HUB_TRY(bundle.required("format"));
  const Format parsed_format = HUB_TRY(at({bundle.step("format")}, read_format(*format)));
  return Bundle{std::move(name), std::move(id), std::move(path), parsed_format};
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

// The elements of the list under `key`, each read by `read`; absent, the list is left alone.
template <typename T, typename F>
Checked<void> read_list(const Fields& fields, std::string_view key, std::vector<T>& into, F read) {
  const Json* value = HUB_TRY(fields.find(key));
  if (value == nullptr) return {};
  const Json* list = HUB_TRY(at({fields.step(key)}, json::as_array(*value)));
  for (size_t i = 0; i < list->size(); ++i) {
    auto item = read((*list)[i]);
    if (!item) return tl::unexpected(inside(fields.step(key), inside(json::Step{i}, std::move(item).error())));
    into.push_back(std::move(*item));
  }
  return {};
}

Checked<std::string> read_file_path(const Json& value) {
  return at({}, json::as_string(value));
}

Checked<Installed> read_record(const Json& value) {
  const Fields stored = HUB_TRY(Fields::read(value, kStoredFields));
  Installed record;
  record.product_slug = HUB_TRY(stored.text("product_slug"));
  // A key that may be left out; present, it must hold a value of its type (null included).
  if (const Json* kind = HUB_TRY(stored.find("kind"))) {
    record.kind = HUB_TRY(at({stored.step("kind")}, read_kind(*kind)));
  }
  HUB_TRY_VOID(read_list(stored, "bundles", record.bundles, read_bundle));
  const std::optional<std::string> bundle_name = HUB_TRY(stored.optional_text("bundle_name"));
  const std::optional<std::string> bundle_id = HUB_TRY(stored.optional_text("bundle_id"));
  HUB_TRY_VOID(read_list(stored, "files", record.files, read_file_path));
  record.version = HUB_TRY(stored.text("version"));
  record.path = HUB_TRY(stored.text("path"));
  if (value.is_object()) {
    const Fields note = HUB_TRY(Fields::read(value, kNoteFields));
    HUB_TRY_VOID(read_list(note, "mount_roots", record.mount_roots, read_file_path));
  }
  if (auto bundle = legacy_bundle(record, bundle_name, bundle_id)) record.bundles.push_back(std::move(*bundle));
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
  if (!installed.mount_roots.empty()) {
    out["mount_roots"] = OJson::array();
    for (const auto& folder : installed.mount_roots) out["mount_roots"].push_back(folder);
  }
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
  auto where = [&](const Fault& fault) {
    return json::describe_position(text, json::locate(text, fault.path, fault.at));
  };
  auto list = json::as_array(*parsed);
  if (!list) return bad(fmt::format("{} at {}", list.error(), where(Fault{})));
  std::vector<Installed> records;
  for (size_t i = 0; i < (*list)->size(); ++i) {
    auto record = read_record((**list)[i]);
    if (!record) {
      const Fault fault = inside(json::Step{i}, std::move(record).error());
      return bad(fmt::format("{} in record {} at {}", fault.what, i + 1, where(fault)));
    }
    records.push_back(std::move(*record));
  }
  return records;
}

tl::expected<Installed, std::string> read_installed(const Json& value) {
  auto record = read_record(value);
  if (!record) return bad(std::move(record).error().what);
  return std::move(*record);
}

namespace {

constexpr std::string_view kLockName = "installed.json.lock";
constexpr std::chrono::milliseconds kLockWait{60'000};
std::atomic<int64_t> lock_wait_ms{kLockWait.count()};

// The records in the open data folder (see manifest()).
Result<std::vector<Installed>> manifest_in(const settings::DataFolder& data) {
  const std::string name(kManifestName);
  const fs::path path = data.path / name;
  auto text = support::read_own_file_at(data.fd.get(), name);
  std::string fault;
  if (text) {
    auto records = parse_manifest(*text);
    if (records) return std::move(*records);
    fault = std::move(records).error();
  } else if (text.error().code == ENOENT) {
    return std::vector<Installed>{};
  } else if (text.error().code == ELOOP || text.error().code == EPERM) {
    // The Hub writes its record only as a file of the user's own: anything else was put there by
    // someone else, and is never taken for the record.
    fault = text.error().detail;
  } else {
    // Nothing is moved: a file the Hub cannot read now may well be readable later.
    return fail(HubError::internal(fmt::format("could not read {}: {}", path_text(path), text.error().detail)));
  }
  // Set aside so that the next record starts afresh and the old content survives for the user.
  // The rename replaces whatever lies at the new name, a planted link included, without following it.
  const std::string aside(kSetAsideName);
  (void)::renameat(data.fd.get(), name.c_str(), data.fd.get(), aside.c_str());
  return fail(HubError::internal(
      fmt::format("The record of what is installed could not be read ({}). The old file has been kept at {} \u2014 "
                  "nothing on disk was changed, and installing again will rebuild it.",
                  fault, path_text(data.path / aside))));
}

Result<void> write_manifest_in(const settings::DataFolder& data, const std::vector<Installed>& records) {
  auto written = support::write_atomic_at(data.fd.get(), std::string(kManifestName), serialise_manifest(records));
  if (!written) {
    return fail(HubError::internal(fmt::format("could not write the install record: {}", written.error().detail)));
  }
  return {};
}

// The manifest's lock, taken: waited for while another Hub of the user's holds it, for as long as
// a change of the record can take and no longer, since every Hub must get to record its work.
Result<support::UniqueFd> lock_manifest(const settings::DataFolder& data) {
  const std::string name(kLockName);
  const auto limit = std::chrono::milliseconds(lock_wait_ms.load());
  auto fd = HUB_TRY(take_lock_file(data.fd.get(), name, path_text(data.path / name), limit));
  if (!fd) {
    return fail(HubError::make(
        ErrorKind::internal,
        fmt::format("Another KAVRO Hub of yours has kept the record of what is installed ({}) locked for more than "
                    "{}, so it was not changed. To go on, quit the other KAVRO Hub, or try again once it has "
                    "finished.",
                    path_text(data.path / kManifestName), verify::time_limit_text(limit))));
  }
  return std::move(*fd);
}

}  // namespace

Result<std::vector<Installed>> manifest(const settings::DataFolder& data) {
  return manifest_in(data);
}

Result<std::vector<Installed>> manifest(const platform::Environment& env) {
  return manifest_in(HUB_TRY(settings::open_data_dir(env, trust::MissingFolders::create)));
}

Result<void> record(const settings::DataFolder& data, const Installed& installed) {
  return update_manifest(data, [&](std::vector<Installed>& records) {
    std::erase_if(records, [&](const Installed& r) { return r.product_slug == installed.product_slug; });
    records.push_back(installed);
  });
}

Result<void> update_manifest(const settings::DataFolder& data,
                             const std::function<void(std::vector<Installed>&)>& change) {
  const support::UniqueFd lock = HUB_TRY(lock_manifest(data));
  std::vector<Installed> records = HUB_TRY(manifest_in(data));
  change(records);
  return write_manifest_in(data, records);
}

Result<void> manifest_can_change(const settings::DataFolder& data) {
  const support::UniqueFd lock = HUB_TRY(lock_manifest(data));
  return {};
}

void set_manifest_wait_ForTesting(std::chrono::milliseconds limit) {
  lock_wait_ms.store(limit.count() > 0 ? limit.count() : kLockWait.count());
}

}  // namespace hub::install
