#pragma once

// The install manifest, installed.json in the application's data folder: the Hub's only record of
// what it has placed on the computer, one Installed record per product slug.
//
// Reading is tolerant of the older record layout (a plug-in described by "bundle_name" and
// "bundle_id" instead of a "bundles" list) and ignores unknown keys; content that is not a valid
// manifest is moved aside to "installed.json.unreadable" so that a later write cannot replace it
// unnoticed. Writing replaces the file atomically, so a reader sees the old or the new manifest
// whole. Reads take no lock. A change (update_manifest, record) holds the manifest's lock from its
// read to its write: an exclusive lock on the lock file "installed.json.lock" beside it (see
// install/lock_files.h), so that the changes of two Hubs of the user's never lose one another. A
// Hub that holds it is waited for a minute at most: one stopped while it holds the lock never
// holds up the others for longer.

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "error/error.h"
#include "platform/platform.h"
#include "settings/settings.h"

namespace hub::install {

// Plug-in formats, in placement order: VST3 before AU.
enum class Format { vst3, au };

enum class InstallKind { plugin, content };

std::string_view format_name(Format format);   // "vst3", "au"
std::string_view format_label(Format format);  // "VST3", "AU", as messages name them
std::string_view kind_name(InstallKind kind);  // "plugin", "content"

// One placed plug-in bundle.
struct Bundle {
  std::string name;  // the folder name as placed, with its extension
  std::string id;    // its CFBundleIdentifier at install time
  std::string path;  // full path of the placed folder
  Format format = Format::vst3;

  bool operator==(const Bundle&) const = default;
};

// One installed product.
struct Installed {
  std::string product_slug;
  InstallKind kind = InstallKind::plugin;
  std::vector<Bundle> bundles;     // plug-ins only, in placement order
  std::vector<std::string> files;  // content only: every placed file's full path
  std::string version;
  std::string path;  // content: the destination folder; plug-in: the first placed bundle
  // The folders that held the product's folder or one of its bundles and were each the root of a
  // mounted file system (a drive, a network share, a bind mount) when it was installed: what is
  // missing from such a folder while nothing is mounted there is out of reach, not deleted. Kept
  // as "mount_roots" only when there is one, so other records are written as they always were.
  std::vector<std::string> mount_roots = {};

  bool operator==(const Installed&) const = default;
};

// The record as JSON, keys in field order; the command result is its compact form.
nlohmann::ordered_json to_json(const Installed& installed);

// The manifest's text: the records as a pretty JSON array ("[]" when empty), no final line break.
std::string serialise_manifest(const std::vector<Installed>& records);

// Reads the manifest's text, converting older records. The error describes the fault.
tl::expected<std::vector<Installed>, std::string> parse_manifest(std::string_view text);

// One record as the manifest reads its entries (older forms converted), from a value that is
// already parsed, for files that embed a record.
tl::expected<Installed, std::string> read_installed(const nlohmann::json& value);

// Every record in file order; none yet is the empty list (and creates no file). A manifest that
// cannot be parsed, or that is not a file of the user's own (a link, another account's file), is
// set aside as installed.json.unreadable and the call fails; the next read then finds none. A file
// that exists but cannot be read fails without touching anything.
Result<std::vector<Installed>> manifest(const settings::DataFolder& data);

// The same for readers that have not opened the data folder: it is opened (made when missing), and
// a data folder that is not trusted (see settings::open_data_dir) fails with its refusal.
Result<std::vector<Installed>> manifest(const platform::Environment& env);

// Makes `installed` the one record of its slug (moved to the end) and rewrites the manifest, under
// the manifest's lock.
Result<void> record(const settings::DataFolder& data, const Installed& installed);

// Reads the manifest, lets `change` change the records and writes them back, while no other
// change of the manifest (in this process or another Hub of the user's) runs. Fails as manifest()
// does, before `change` is called, and when another Hub holds the lock for too long; nothing is
// changed then.
Result<void> update_manifest(const settings::DataFolder& data,
                             const std::function<void(std::vector<Installed>&)>& change);

// Takes the manifest's lock and lets it go: a change whose work on the disk must not begin unless
// its record can follow (an uninstall) learns so before it begins. Fails as update_manifest() does
// when the lock cannot be had. The lock is not kept through the work, so that other Hubs of the
// user's record theirs meanwhile.
Result<void> manifest_can_change(const settings::DataFolder& data);

// How long a change waits for the manifest's lock (a minute otherwise; zero restores it). Set it
// only while no change runs.
void set_manifest_wait_ForTesting(std::chrono::milliseconds limit);

}  // namespace hub::install
