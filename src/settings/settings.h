#pragma once

// The user's stored choices (theme and three optional folders) and the effective folders the rest
// of the Hub works with.
//
// Nothing is kept in memory: settings.json in the application's data folder is the only store, and
// every call reads it afresh, so callers always see the latest saved state. No file means no
// choices, and a file that is not of the read form counts as none: the defaults apply. Anything
// else that stands where the choices are kept (a data folder that is refused, cannot be opened or
// is a link leading nowhere; at settings.json another account's file, a folder, a pipe, or a link
// to any of those or to nothing) leaves the choices unknown, not absent: every reader fails with
// a sentence that names it and the way on, rather than answer the defaults in their place. Saves
// replace the file atomically (readers see the old or the new file whole), and where settings.json
// is the user's link to the user's own file, they replace that file and the link stays. Both go
// through the open data folder, never by its path.
//
// The folders keep the macOS layout under the home folder on every platform. The application's
// data and cache folders take it from HOME, else from the user database (platform::home_folder);
// the default plug-in and content folders and the maker's shared folder from HOME alone, where
// unset or empty counts as missing. No getter creates, checks or restricts the folder
// it returns; only the data folder's (and so every read of settings.json) creates and checks it.
//
// Every function is safe to call from any worker thread. Saves of settings.json and publications
// of locations.json are serialised by one process-wide lock, since each target's temporary name
// depends only on the process id. All file work is synchronous on the calling thread.

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"
#include "platform/platform.h"
#include "support/unique_fd.h"
#include "trust/folders.h"

namespace hub::settings {

enum class Theme { dark, light, system };

// Names one of the three folders; only ever read from the page.
enum class Location { download, plugin, content };

std::string_view theme_name(Theme theme);
std::optional<Theme> theme_from_name(std::string_view name);
std::string_view location_name(Location location);

// The stored choices, in the key order of settings.json. A chosen folder is an absolute path as
// UTF-8 text, used exactly as stored.
struct Settings {
  Theme theme = Theme::system;
  std::optional<std::string> download_dir;
  std::optional<std::string> plugin_dir;
  std::optional<std::string> content_dir;

  bool operator==(const Settings&) const = default;
};

// The effective settings: the answer of every settings command.
struct ResolvedSettings {
  Theme theme = Theme::system;
  std::string download_dir;
  std::string plugin_dir;
  std::string content_dir;
  bool locations_are_default = true;

  bool operator==(const ResolvedSettings&) const = default;
};

// {"theme", "download_dir", "plugin_dir", "content_dir", "locations_are_default"} in this order.
nlohmann::ordered_json to_json(const ResolvedSettings& resolved);

// The written form of settings.json: the four keys in order, two-space indentation, no final
// line break.
std::string serialise(const Settings& settings);

// The read form of settings.json; none when the text is unreadable (not one JSON value, a key
// given twice, a value of the wrong type, trailing text...).
std::optional<Settings> parse(std::string_view text);

// The text of locations.json for the two effective folders.
std::string locations_text(const std::filesystem::path& content_dir, const std::filesystem::path& plugin_dir);

// The application's data folder, ~/Library/Application Support/<identifier>, open, and its path.
// Every entry in it is acted on, so it is trusted only as a login's private folders are: reached
// through folders of the user or root that no other account can change, and itself the user's
// with no other account able to add to it (see trust::open_private_folder). One that fails is
// refused (kind untrusted, naming the folder). One that is a link of the user's to a folder that
// does not exist (a drive not attached, a folder moved away) fails with kind internal, naming the
// link, where it points and how to go on; one that is there but cannot be opened (no permission
// on it, or on a folder its link leads through) fails with kind internal, naming it and the way
// on. With MissingFolders::create it is made when missing, for the user alone.
struct DataFolder {
  support::UniqueFd fd;
  std::filesystem::path path;
};
Result<DataFolder> open_data_dir(const platform::Environment& env, trust::MissingFolders missing);

// The data folder's path, made when missing and refused when untrusted as open_data_dir does.
Result<std::filesystem::path> data_dir(const platform::Environment& env);

// The same path, without creating anything.
Result<std::filesystem::path> data_dir_path(const platform::Environment& env);

// The application's cache folder, ~/Library/Caches/<identifier>; not created.
Result<std::filesystem::path> cache_dir(const platform::Environment& env);

// The path of settings.json; creates the data folder when missing.
Result<std::filesystem::path> settings_path(const platform::Environment& env);

// The stored choices: the defaults when none were saved (no home folder, no settings.json, or one
// that is not of the read form). settings.json is read when it is a regular file of the user's, or
// a link of the user's to one, reached as open_folder reaches a folder. Fails as open_data_dir
// does when the data folder is refused, cannot be opened or is a link leading nowhere, and fails
// naming what stands at settings.json and the way on when it is anything else; a data folder that
// could not be made (nothing is at its name, or a file is) means nothing was saved there, and the
// defaults apply.
Result<Settings> load(const platform::Environment& env);

// Replaces settings.json whole, with a file of the user's in the data folder. Where settings.json
// is the user's link to the user's own file, the save replaces that file instead, in its folder,
// and the link stays; it is refused, naming why and writing nothing, when that folder is not one
// the user alone can add to (as the data folder must be), when the file has a second name, which
// would keep the old choices, or when it holds anything but the four keys of the settings (the
// user's other files are never written over). Fails as load does while the choices are unknown,
// writing nothing. A failed save leaves the file as it was.
Result<void> save(const platform::Environment& env, const Settings& settings);

// Loads, changes and saves under the save lock, so concurrent changes never lose one another.
// Returns the settings as saved.
Result<Settings> update(const platform::Environment& env, const std::function<void(Settings&)>& change);

// The stored choices saved in the open data folder `data`, read and judged as load does. A run
// that holds the data folder open (an install) reads its choices once, here, and hands them down.
Result<Settings> load(const DataFolder& data);

// The effective folders: the chosen one, else the default. Each reads settings.json afresh, and
// fails as load does.
Result<std::filesystem::path> download_dir(const platform::Environment& env);  // default: cache/staging
Result<std::filesystem::path> plugin_dir(const platform::Environment& env);    // default: ~/Library/Audio/Plug-Ins/VST3
Result<std::filesystem::path> content_dir(const platform::Environment& env);   // default: .../KAVRO Labs/Content

// The same folders for the choices `chosen` that were read already; nothing is read again.
Result<std::filesystem::path> download_dir(const platform::Environment& env, const Settings& chosen);
Result<std::filesystem::path> plugin_dir(const platform::Environment& env, const Settings& chosen);
Result<std::filesystem::path> content_dir(const platform::Environment& env, const Settings& chosen);
Result<std::filesystem::path> folder(const platform::Environment& env, Location location);

// The theme and the three effective folders, resolved in the order download, plug-in, content,
// from one reading of settings.json.
Result<ResolvedSettings> resolved(const platform::Environment& env);

// The maker's shared folder, ~/Library/Application Support/KAVRO Labs.
Result<std::filesystem::path> shared_dir(const platform::Environment& env);

// Rewrites locations.json in the maker's shared folder with the effective content and plug-in
// folders (mode 0600, atomically). When the settings cannot be read (see load), nothing is
// written and nothing made. The shared folder is reached, and made when missing, through folders
// and links of the user or root that no other account can change (see trust::open_folder); a way
// that fails is refused (kind untrusted) and nothing is written.
Result<void> publish_locations(const platform::Environment& env);

// Checks that a folder picked for `location` can be used: absolute, reached through folders and
// links that the installs and downloads through it would trust (a refusal is kind untrusted, as
// theirs), created with its parents when missing, as the Hub makes its folders, and accepting a
// new file. The probe file takes a name no one can know in advance, is created exclusively and
// never through a link, and is made again under a fresh name when its name is taken.
Result<void> usable_folder(const std::filesystem::path& path, Location location);

// Gives the probe files of usable_folder their names in place of the random ones, for tests that
// plant files at them; an empty function restores the random names.
void on_probe_name_ForTesting(std::function<std::string()> names);

}  // namespace hub::settings
