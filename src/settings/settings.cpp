#include "settings/settings.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <system_error>
#include <vector>

#include "build_config.h"
#include "platform/links.h"
#include "settings/save_lock.h"
#include "support/atomic_file.h"
#include "support/file_tree.h"
#include "support/json.h"
#include "support/paths.h"
#include "support/text.h"
#include "trust/folders.h"
#include "trust/owners.h"

namespace hub::settings {

namespace fs = std::filesystem;
using json::Json;
using json::OJson;

std::mutex& detail::save_lock() {
  static std::mutex lock;
  return lock;
}

std::string_view theme_name(Theme theme) {
  switch (theme) {
    case Theme::dark:
      return "dark";
    case Theme::light:
      return "light";
    case Theme::system:
      return "system";
  }
  return "system";
}

std::optional<Theme> theme_from_name(std::string_view name) {
  if (name == "dark") return Theme::dark;
  if (name == "light") return Theme::light;
  if (name == "system") return Theme::system;
  return std::nullopt;
}

std::string_view location_name(Location location) {
  switch (location) {
    case Location::download:
      return "download";
    case Location::plugin:
      return "plugin";
    case Location::content:
      return "content";
  }
  return "download";
}

OJson to_json(const ResolvedSettings& r) {
  OJson out;
  out["theme"] = theme_name(r.theme);
  out["download_dir"] = support::lossy_utf8(r.download_dir);
  out["plugin_dir"] = support::lossy_utf8(r.plugin_dir);
  out["content_dir"] = support::lossy_utf8(r.content_dir);
  out["locations_are_default"] = r.locations_are_default;
  return out;
}

namespace {

OJson optional_text(const std::optional<std::string>& value) {
  return value ? OJson(support::lossy_utf8(*value)) : OJson(nullptr);
}

constexpr std::string_view kSettingsFields[] = {"theme", "download_dir", "plugin_dir", "content_dir"};

using support::path_text;

// A theme is its name, or (an older form that is still accepted) an object whose only key is the
// name and whose value is null.
std::optional<Theme> read_theme(const Json& value) {
  if (value.is_string()) return theme_from_name(value.get_ref<const std::string&>());
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return theme_from_name(value.begin().key());
  }
  return std::nullopt;
}

// null is "none chosen"; anything but a string or null makes the file unreadable.
bool read_folder(const Json& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// HOME as raw bytes; unset or empty counts as missing. The default plug-in and content folders and
// the maker's shared folder come from HOME alone; only the application's own data and cache
// folders fall back to the user database, as the path resolver does.
std::optional<fs::path> home_value(const platform::Environment& env) {
  std::optional<std::string> value = env.get("HOME");
  if (!value || value->empty()) return std::nullopt;
  return fs::path(*value);
}

Result<fs::path> home(const platform::Environment& env) {
  auto value = home_value(env);
  if (!value) return fail(HubError::internal("no home directory"));
  return *value;
}

// The path resolver's description of its one failure: neither HOME nor the user database names a
// home folder.
constexpr std::string_view kResolverNoHome = "no home directory";

// The refusal of a data folder, or a folder on the way to it, that fails the trust rule.
std::optional<HubError> data_dir_refusal(int err, const fs::path& at) {
  const std::string shown = path_text(at);
  if (err == trust::kOtherAccount) {
    return HubError::make(ErrorKind::untrusted,
                          fmt::format("{} belongs to another account, so the Hub does not trust the records it keeps "
                                      "there. Nothing was changed. {}",
                                      shown, trust::way_out(err, at)));
  }
  if (err == trust::kOthersCanChange) {
    return HubError::make(ErrorKind::untrusted,
                          fmt::format("{} can be changed by other accounts on this computer, so the Hub does not trust "
                                      "the records it keeps there. Nothing was changed. {}",
                                      shown, trust::way_out(err, at)));
  }
  return std::nullopt;
}

// The data folder as a link of the user's whose folder does not exist: a drive that is not
// attached, a folder moved away. The settings and records behind it are out of reach, not absent.
// The link is looked at by its path only to word the message; nothing is done through it.
std::optional<HubError> link_to_nowhere(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(dir, ec))) return std::nullopt;
  const fs::path target = fs::read_symlink(dir, ec);
  if (ec || fs::exists(dir, ec) || ec) return std::nullopt;
  const fs::path shown_target = target.is_absolute() ? target : (dir.parent_path() / target).lexically_normal();
  return HubError::internal(
      fmt::format("{} is a link to {}, which does not exist, so the Hub cannot reach the settings and records it "
                  "keeps there. Nothing was changed. To go on, remove the link or make the folder it points to.",
                  path_text(dir), path_text(shown_target)));
}

// Whose an entry is, as a sentence about it says so.
std::string_view whose(uid_t owner) {
  return owner == 0 ? "belongs to root (a run of the Hub as an administrator may have left it)"
                    : "belongs to another account";
}

// A folder at the data folder's name (or a link there) that cannot be opened, mode 000 or behind a
// folder that cannot be entered: the settings and records in it are out of reach, not absent.
// Only a name where nothing is, or a file in a folder's place, means that nothing was ever saved
// there. The name is looked at by its path only to judge and word this; nothing is done through
// it.
std::optional<HubError> out_of_reach(const fs::path& dir, const trust::WalkFault& fault) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 ? !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)
                                     : errno == ENOENT || errno == ENOTDIR) {
    return std::nullopt;
  }
  std::string shown = path_text(dir);
  std::error_code ec;
  if (S_ISLNK(st.st_mode)) {
    const fs::path target = fs::read_symlink(dir, ec);
    if (!ec) {
      const fs::path whole = target.is_absolute() ? target : (dir.parent_path() / target).lexically_normal();
      shown = fmt::format("{}, a link to {},", shown, path_text(whole));
    }
  }
  const std::string cause = fault.at == dir ? trust::fault_text(fault.err)
                                            : fmt::format("{}: {}", path_text(fault.at), trust::fault_text(fault.err));
  return HubError::make(ErrorKind::internal,
                        fmt::format("{} cannot be opened ({}), so the Hub cannot reach the settings and records it "
                                    "keeps there. Nothing was changed. To go on, give yourself read and write access "
                                    "to that folder again.",
                                    shown, cause));
}

// Why the data folder cannot be used, and whether the settings in it are then unknown rather than
// absent: a folder that could not be made holds nothing, while one that is refused or out of reach
// may hold the user's choices.
struct DataFault {
  HubError error;
  bool settings_unknown;
};

tl::expected<DataFolder, DataFault> reach_data_dir(const platform::Environment& env, trust::MissingFolders missing) {
  auto dir = data_dir_path(env);
  if (!dir) return tl::unexpected(DataFault{std::move(dir).error(), false});
  auto opened = trust::open_private_folder(*dir, missing);
  if (opened) return DataFolder{std::move(*opened), *dir};
  const auto& fault = opened.error();
  if (auto refused = data_dir_refusal(fault.err, fault.at)) return tl::unexpected(DataFault{std::move(*refused), true});
  if (auto nowhere = link_to_nowhere(*dir)) return tl::unexpected(DataFault{std::move(*nowhere), true});
  if (auto closed = out_of_reach(*dir, fault)) return tl::unexpected(DataFault{std::move(*closed), true});
  return tl::unexpected(DataFault{
      HubError::internal(fmt::format("could not create {}: {}", path_text(*dir), trust::fault_text(fault.err))),
      false});
}

constexpr std::string_view kSettingsName = "settings.json";

// Anything at settings.json that cannot be taken for the user's saved choices: the choices are
// then unknown, and the answer names what stands there and how to go on.
HubError unknown_settings(ErrorKind kind, const fs::path& at, std::string_view what, std::string_view way_on) {
  return HubError::make(kind, fmt::format("{} {}, so the Hub cannot read the settings you chose. Nothing was "
                                          "changed. To go on, {}.",
                                          path_text(at), what, way_on));
}

// What an entry that is not a file is, as a sentence names it.
std::string_view not_a_file(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a link";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device";
}

constexpr std::string_view kStartAgain = "to start again from the default settings";

// settings.json as the user's link to a file that is not there: on a drive that is not attached,
// or moved away.
HubError link_to_missing(const fs::path& at, const fs::path& to) {
  return unknown_settings(ErrorKind::internal, at, fmt::format("is a link to {}, which does not exist", path_text(to)),
                          fmt::format("put the file back where the link points (attach the drive it is on), or "
                                      "remove the link {}",
                                      kStartAgain));
}

// The way on past a folder on the link's way that the Hub does not trust, as a refusal's `instead`.
std::string remove_link_instead(const fs::path& at) {
  return fmt::format("remove the link at {} {}", path_text(at), kStartAgain);
}

// The file `name` in the open folder `dir`, which stands for settings.json at `at` (directly, or
// as the file that the user's link there leads to, `link_to`): its text when it is a regular file
// of the user's, read never through a link; none when there is nothing at settings.json itself.
// `st` receives the file's status.
Result<std::optional<std::string>> read_settings_file(int dir, const std::string& name, const fs::path& at,
                                                      const std::optional<fs::path>& link_to, struct stat& st) {
  const std::string is = link_to ? fmt::format("is a link to {}, which is", path_text(*link_to)) : "is";
  const std::string_view remove_it = link_to ? "remove the link" : "move it out of that folder";
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err == ENOENT && !link_to) return std::nullopt;
    if (err == ENOENT) return fail(link_to_missing(at, *link_to));
    return fail(unknown_settings(ErrorKind::internal, at, fmt::format("{} out of reach ({})", is, std::strerror(err)),
                                 fmt::format("give yourself access to it again, or {} {}", remove_it, kStartAgain)));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(unknown_settings(ErrorKind::internal, at, fmt::format("{} {}", is, not_a_file(st.st_mode)),
                                 fmt::format("{} {}", remove_it, kStartAgain)));
  }
  if (!trust::private_owner(st.st_uid)) {
    return fail(unknown_settings(
        ErrorKind::untrusted, at, fmt::format("{} a file that {}", is, whose(st.st_uid)),
        fmt::format("ask an administrator of this computer to give it to you, or {} {}", remove_it, kStartAgain)));
  }
  auto text = support::read_own_file_at(dir, name);
  if (text) return std::move(*text);
  return fail(unknown_settings(
      ErrorKind::internal, at, fmt::format("{} a file that cannot be read ({})", is, text.error().detail),
      fmt::format("give yourself read and write access to it, or {} {}", remove_it, kStartAgain)));
}

// The file that the user's link at settings.json leads to, as it was read: the folder it is in,
// open as the walk there checked it; its name there; its path, as messages show it; and its
// status when it was read.
struct LinkedFile {
  support::UniqueFd folder;
  std::string name;
  fs::path path;
  struct stat st {};
};

// What stands at settings.json: the saved text (none when no settings were saved) and, when it is
// the user's link to the user's own file, that file.
struct SavedText {
  std::optional<std::string> text;
  std::optional<LinkedFile> linked;
};

// The path that a relative link in the data folder leads to, as a message shows it. The link leads
// on from the folder that holds it, so its ".." steps back from where the data folder really is,
// which is elsewhere when the data folder is itself a link. The path is looked up only to word the
// message; nothing is done through it.
fs::path shown_link_target(const fs::path& data, const fs::path& target) {
  if (target.is_absolute()) return target;
  std::error_code ec;
  const fs::path real = fs::canonical(data, ec);
  return ((ec ? data : real) / target).lexically_normal();
}

// What is saved in the open data folder. settings.json is read when it is a regular file of the
// user's, or a link of the user's to one (only the user can put a link in the data folder, which
// is the user's alone), reached as the folders the Hub works in are (see trust::open_folder).
// Anything else there (another account's file, a folder, a pipe, a link to any of those or to
// nothing) may stand in place of choices the user made: the choices are unknown, and the answer
// says why.
Result<SavedText> settings_text(const DataFolder& data) {
  const std::string name(kSettingsName);
  const fs::path at = data.path / name;
  struct stat st {};
  std::string target;
  const int err = platform::read_link_at(data.fd.get(), name.c_str(), st, target);
  if (err == ENOENT) return SavedText{};
  if (err == EINVAL) return SavedText{HUB_TRY(read_settings_file(data.fd.get(), name, at, std::nullopt, st)), {}};
  if (err != 0) {
    return fail(unknown_settings(ErrorKind::internal, at, fmt::format("is out of reach ({})", std::strerror(err)),
                                 "give yourself access to it again"));
  }
  const std::string remove_link = fmt::format("remove the link {}", kStartAgain);
  if (!trust::private_owner(st.st_uid)) {
    return fail(
        unknown_settings(ErrorKind::untrusted, at, fmt::format("is a link that {}", whose(st.st_uid)), remove_link));
  }
  // The walk keeps the link's "..", and steps back along the folders it went through, as the
  // system does when it follows the link: the file read, and the one a save writes, is the one the
  // link leads to, also where the data folder is itself a link.
  const fs::path walk = fs::path(target).is_absolute() ? fs::path(target) : data.path / target;
  const fs::path to = shown_link_target(data.path, target);
  const std::string file = walk.filename().native();
  if (!support::is_plain_name(file)) {
    return fail(unknown_settings(ErrorKind::internal, at,
                                 fmt::format("is a link to {}, which is a folder", path_text(to)), remove_link));
  }
  auto folder = trust::open_folder(walk.parent_path(), trust::MissingFolders::fail);
  if (folder) {
    LinkedFile linked{std::move(*folder), file, to, {}};
    auto text = HUB_TRY(read_settings_file(linked.folder.get(), file, at, to, linked.st));
    return SavedText{std::move(text), std::move(linked)};
  }
  const auto& fault = folder.error();
  if (auto refused = trust::refusal(fault.err, fault.at, {"read your settings", remove_link_instead(at)})) {
    return fail(*refused);
  }
  if (fault.err == ENOENT || fault.err == ENOTDIR) return fail(link_to_missing(at, to));
  return fail(unknown_settings(ErrorKind::internal, at,
                               fmt::format("is a link to {}, which is out of reach ({}: {})", path_text(to),
                                           path_text(fault.at), trust::fault_text(fault.err)),
                               fmt::format("give yourself access to that folder again, or {}", remove_link)));
}

// The settings saved in the open data folder: the defaults when none were saved, or when the file
// is not of the read form.
Result<Settings> read_in(const DataFolder& data) {
  auto saved = HUB_TRY(settings_text(data));
  if (!saved.text) return Settings{};
  return parse(*saved.text).value_or(Settings{});
}

// A write's failure as a save answers it.
Result<void> written_or_failed(const tl::expected<void, support::AtomicWriteError>& written) {
  if (written) return {};
  return fail(HubError::internal(fmt::format("could not save your preferences: {}", written.error().detail)));
}

// The temporary files that saves to `name` in the open folder `dir` left when they were killed
// before their rename (see support::create_locked): the next save there takes them away. A
// temporary file that a running save holds locked, and anything at such a name that is not a
// regular file, stays.
void remove_abandoned_saves(int dir, const std::string& name) {
  std::vector<std::string> names;
  (void)support::names_in(dir, names);
  for (const auto& entry : names) {
    if (entry != name && support::temporary_target(entry) == name) (void)support::remove_abandoned(dir, entry);
  }
}

// Whether `text` holds nothing that a save over it would lose but the choices it replaces: nothing
// at all (white space aside), or settings of the read form with no key but the four.
bool holds_only_settings(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return true;
  if (!parse(text)) return false;
  const Json value = *json::parse_strict(text);
  if (!value.is_object()) return true;  // the array form holds the four fields at most
  return std::all_of(value.items().begin(), value.items().end(), [](const auto& member) {
    return std::find(std::begin(kSettingsFields), std::end(kSettingsFields), member.key()) != std::end(kSettingsFields);
  });
}

// A save through the user's link writes the file it leads to, in the folder that reading it opened
// and checked, and the link stays: users who keep their settings elsewhere (in a repository of
// their dotfiles) expect the file they linked to to change. That folder must moreover be one the
// Hub would keep the user's own things in, as its data folder is: the user's, with no other account
// able to add to it, since the temporary file and the rename happen there. A file with a second
// name is not replaced: the other name would keep the old choices, and nothing would say so. Nor is
// a file that holds anything but the settings (see holds_only_settings): a link that leads to
// another file of the user's by mistake (another program's settings, with a "theme" of its own
// among its keys), or a settings file that a merge left half-edited, is the user's to put right,
// and is never written over. The new file keeps the permissions the user gave the old one.
Result<void> save_behind_link(const fs::path& at, const LinkedFile& linked, const std::string& old_text,
                              const std::string& text) {
  const fs::path folder = linked.path.parent_path();
  if (const int err = trust::private_folder_fault(linked.folder.get()); err != 0) {
    if (auto refused = trust::refusal(err, folder, {"save your settings", remove_link_instead(at)})) {
      return fail(*refused);
    }
    return fail(HubError::internal(fmt::format("could not save your preferences: {}", std::strerror(err))));
  }
  if (linked.st.st_nlink > 1) {
    return fail(HubError::make(
        ErrorKind::internal,
        fmt::format("{} is a link to {}, which has another name as well, so a save there would leave the settings "
                    "under that other name as they were. Nothing was changed. To go on, remove the other name of "
                    "that file, or put a copy of the file in the place of the link.",
                    path_text(at), path_text(linked.path))));
  }
  if (!holds_only_settings(old_text)) {
    return fail(HubError::make(
        ErrorKind::internal,
        fmt::format("{} is a link to {}, which holds something other than settings the Hub can read, so the Hub "
                    "does not write over it. Nothing was changed. To go on, correct that file or empty it, or remove "
                    "the link {}.",
                    path_text(at), path_text(linked.path), kStartAgain)));
  }
  remove_abandoned_saves(linked.folder.get(), linked.name);
  return written_or_failed(
      support::write_atomic_at(linked.folder.get(), linked.name, text, static_cast<mode_t>(linked.st.st_mode & 0777)));
}

// A save writes settings.json in the data folder, or, where it is the user's link to the user's
// own file, that file (see save_behind_link). The Hub writes its files only in folders it trusts
// and never through a link, and a save cut short leaves its temporary file where the next start,
// or the next save through the link, looks for it. Settings that are unknown are never written
// over.
Result<void> save_in(const DataFolder& data, const Settings& settings) {
  const SavedText saved = HUB_TRY(settings_text(data));
  const std::string text = serialise(settings);
  if (saved.linked) return save_behind_link(data.path / kSettingsName, *saved.linked, saved.text.value_or(""), text);
  return written_or_failed(support::write_atomic_at(data.fd.get(), std::string(kSettingsName), text));
}

}  // namespace

std::string serialise(const Settings& s) {
  OJson out;
  out["theme"] = theme_name(s.theme);
  out["download_dir"] = optional_text(s.download_dir);
  out["plugin_dir"] = optional_text(s.plugin_dir);
  out["content_dir"] = optional_text(s.content_dir);
  return json::dump_pretty(out);
}

std::optional<Settings> parse(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::nullopt;
  // The array form has at most the four fields; missing trailing elements, like missing keys,
  // take their defaults.
  auto record = json::Record::read(*parsed, kSettingsFields);
  if (!record) return std::nullopt;
  Settings out;
  auto theme = record->find("theme");
  if (!theme) return std::nullopt;
  if (*theme != nullptr) {
    auto read = read_theme(**theme);
    if (!read) return std::nullopt;
    out.theme = *read;
  }
  std::pair<std::string_view, std::optional<std::string>*> folders[] = {
      {"download_dir", &out.download_dir}, {"plugin_dir", &out.plugin_dir}, {"content_dir", &out.content_dir}};
  for (auto& [key, target] : folders) {
    auto folder = record->find(key);
    if (!folder) return std::nullopt;
    if (*folder != nullptr && !read_folder(**folder, *target)) return std::nullopt;
  }
  return out;
}

std::string locations_text(const fs::path& content, const fs::path& plugin) {
  OJson out;
  out["content_dir"] = path_text(content);
  out["plugin_dir"] = path_text(plugin);
  out["v"] = 1;
  return json::dump_pretty(out);
}

Result<fs::path> data_dir_path(const platform::Environment& env) {
  auto base = platform::home_folder(env);
  if (!base) return fail(HubError::internal(fmt::format("no application data directory: {}", kResolverNoHome)));
  return *base / "Library" / "Application Support" / build::kAppIdentifier;
}

Result<DataFolder> open_data_dir(const platform::Environment& env, trust::MissingFolders missing) {
  auto reached = reach_data_dir(env, missing);
  if (!reached) return fail(std::move(reached).error().error);
  return std::move(*reached);
}

Result<fs::path> data_dir(const platform::Environment& env) {
  return HUB_TRY(open_data_dir(env, trust::MissingFolders::create)).path;
}

Result<fs::path> cache_dir(const platform::Environment& env) {
  auto base = platform::home_folder(env);
  if (!base) return fail(HubError::internal(fmt::format("no cache directory: {}", kResolverNoHome)));
  return *base / "Library" / "Caches" / build::kAppIdentifier;
}

Result<fs::path> settings_path(const platform::Environment& env) {
  fs::path dir = HUB_TRY(data_dir(env));
  return dir / kSettingsName;
}

Result<Settings> load(const platform::Environment& env) {
  auto reached = reach_data_dir(env, trust::MissingFolders::create);
  if (reached) return read_in(*reached);
  // The defaults would stand in for choices that may well be there: they are never answered then.
  if (reached.error().settings_unknown) return fail(std::move(reached).error().error);
  return Settings{};
}

Result<void> save(const platform::Environment& env, const Settings& settings) {
  const DataFolder data = HUB_TRY(open_data_dir(env, trust::MissingFolders::create));
  std::scoped_lock lock(detail::save_lock());
  return save_in(data, settings);
}

Result<Settings> update(const platform::Environment& env, const std::function<void(Settings&)>& change) {
  const DataFolder data = HUB_TRY(open_data_dir(env, trust::MissingFolders::create));
  std::scoped_lock lock(detail::save_lock());
  Settings settings = HUB_TRY(read_in(data));
  change(settings);
  HUB_TRY_VOID(save_in(data, settings));
  return settings;
}

Result<Settings> load(const DataFolder& data) {
  return read_in(data);
}

Result<fs::path> download_dir(const platform::Environment& env, const Settings& chosen) {
  if (chosen.download_dir) return fs::path(*chosen.download_dir);
  fs::path cache = HUB_TRY(cache_dir(env));
  return cache / "staging";
}

Result<fs::path> plugin_dir(const platform::Environment& env, const Settings& chosen) {
  if (chosen.plugin_dir) return fs::path(*chosen.plugin_dir);
  fs::path base = HUB_TRY(home(env));
  return base / "Library" / "Audio" / "Plug-Ins" / "VST3";
}

Result<fs::path> content_dir(const platform::Environment& env, const Settings& chosen) {
  if (chosen.content_dir) return fs::path(*chosen.content_dir);
  fs::path base = HUB_TRY(home(env));
  return base / "Library" / "Application Support" / "KAVRO Labs" / "Content";
}

Result<fs::path> download_dir(const platform::Environment& env) {
  return download_dir(env, HUB_TRY(load(env)));
}

Result<fs::path> plugin_dir(const platform::Environment& env) {
  return plugin_dir(env, HUB_TRY(load(env)));
}

Result<fs::path> content_dir(const platform::Environment& env) {
  return content_dir(env, HUB_TRY(load(env)));
}

Result<fs::path> folder(const platform::Environment& env, Location location) {
  switch (location) {
    case Location::download:
      return download_dir(env);
    case Location::plugin:
      return plugin_dir(env);
    case Location::content:
      return content_dir(env);
  }
  return download_dir(env);
}

Result<ResolvedSettings> resolved(const platform::Environment& env) {
  const Settings s = HUB_TRY(load(env));
  ResolvedSettings out;
  out.theme = s.theme;
  out.download_dir = path_text(HUB_TRY(download_dir(env, s)));
  out.plugin_dir = path_text(HUB_TRY(plugin_dir(env, s)));
  out.content_dir = path_text(HUB_TRY(content_dir(env, s)));
  out.locations_are_default = !s.download_dir && !s.plugin_dir && !s.content_dir;
  return out;
}

Result<fs::path> shared_dir(const platform::Environment& env) {
  fs::path base = HUB_TRY(home(env));
  return base / "Library" / "Application Support" / "KAVRO Labs";
}

}  // namespace hub::settings
