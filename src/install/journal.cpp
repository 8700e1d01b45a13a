#include "install/journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include "install/factory.h"
#include "install/files.h"
#include "install/folders.h"
#include "install/plugins.h"
#include "settings/settings.h"
#include "support/atomic_file.h"
#include "support/file_tree.h"
#include "support/json.h"
#include "support/leftovers.h"
#include "support/log.h"
#include "support/text.h"

namespace hub::install {

namespace fs = std::filesystem;
using json::Json;
using json::OJson;

namespace {

using detail::MissingFolders;
using detail::path_text;

constexpr std::string_view kJournalPrefix = "install-";
constexpr std::string_view kJournalSuffix = ".journal";
constexpr std::string_view kProgressSuffix = ".progress";
constexpr std::string_view kWorkspacePrefix = "open-";

std::atomic<uint64_t> next_journal{0};

JournalStepForTesting& step_hook() {
  static JournalStepForTesting hook;
  return hook;
}

void noted(std::string_view step, size_t index) {
  if (step_hook()) step_hook()(step, index);
}

std::string_view phase_name(JournalPhase phase) {
  return phase == JournalPhase::placed ? "placed" : "placing";
}

std::string_view placement_name(JournalPlacement placement) {
  switch (placement) {
    case JournalPlacement::plugin:
      return "plugin";
    case JournalPlacement::factory:
      return "factory";
    case JournalPlacement::content:
      break;
  }
  return "content";
}

tl::unexpected<std::string> bad(std::string text) {
  return tl::unexpected(std::move(text));
}

// Whether the leftovers of `pid` may be taken away: its process has ended, or it is this process,
// whose installs all run under the install lock that the caller holds.
bool ended_or_ours(pid_t pid) {
  return pid == ::getpid() || !support::process_lives(pid);
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().native());
  }
  return out;
}

OJson entry_json(const JournalEntry& entry) {
  OJson out;
  out["pid"] = entry.pid;
  out["product_slug"] = entry.product_slug;
  out["phase"] = phase_name(entry.phase);
  out["placement"] = placement_name(entry.placement);
  out["bundles"] = OJson::array();
  for (const auto& bundle : entry.bundles) {
    OJson item;
    item["name"] = bundle.name;
    item["id"] = bundle.id;
    item["target"] = bundle.target;
    out["bundles"].push_back(std::move(item));
  }
  out["destination"] = entry.destination;
  out["files"] = OJson::array();
  for (const auto& file : entry.files) out["files"].push_back(file);
  out["tag"] = entry.tag;
  out["drop_previous"] = entry.drop_previous;
  out["installed"] = entry.installed ? to_json(*entry.installed) : OJson(nullptr);
  return out;
}

template <typename T>
using Read = json::Read<T>;

constexpr std::string_view kEntryFields[] = {"pid",         "product_slug", "phase", "placement",     "bundles",
                                             "destination", "files",        "tag",   "drop_previous", "installed"};
constexpr std::string_view kBundleFields[] = {"name", "id", "target"};

#define HUB_READ(expr)                                        \
  ({                                                          \
    auto&& hub_read_ = (expr);                                \
    if (!hub_read_) return bad(std::move(hub_read_).error()); \
    std::move(hub_read_).value();                             \
  })

Read<JournalBundle> read_bundle(const Json& value) {
  const auto record = HUB_READ(json::Record::read(value, kBundleFields));
  JournalBundle bundle;
  bundle.name = HUB_READ(record.get_string("name"));
  bundle.id = HUB_READ(record.get_string("id"));
  bundle.target = HUB_READ(record.get_string("target"));
  return bundle;
}

Read<JournalEntry> read_entry(const Json& value) {
  const auto record = HUB_READ(json::Record::read(value, kEntryFields));
  JournalEntry entry;
  const uint64_t pid = HUB_READ(record.get_uint("pid"));
  if (pid > UINT32_MAX) return bad("the process id is out of range");
  entry.pid = static_cast<uint32_t>(pid);
  entry.product_slug = HUB_READ(record.get_string("product_slug"));
  const std::string phase = HUB_READ(record.get_string("phase"));
  if (phase == "placing") {
    entry.phase = JournalPhase::placing;
  } else if (phase == "placed") {
    entry.phase = JournalPhase::placed;
  } else {
    return bad(fmt::format("unknown phase `{}`", support::lossy_utf8(phase)));
  }
  const std::string placement = HUB_READ(record.get_string("placement"));
  if (placement == "plugin") {
    entry.placement = JournalPlacement::plugin;
  } else if (placement == "content") {
    entry.placement = JournalPlacement::content;
  } else if (placement == "factory") {
    entry.placement = JournalPlacement::factory;
  } else {
    return bad(fmt::format("unknown placement `{}`", support::lossy_utf8(placement)));
  }
  const Json* bundles = HUB_READ(json::as_array(*HUB_READ(record.field("bundles"))));
  for (const auto& item : *bundles) entry.bundles.push_back(HUB_READ(read_bundle(item)));
  entry.destination = HUB_READ(record.get_string("destination"));
  const Json* files = HUB_READ(json::as_array(*HUB_READ(record.field("files"))));
  for (const auto& item : *files) entry.files.push_back(HUB_READ(json::as_string(item)));
  entry.tag = HUB_READ(record.get_string("tag"));
  entry.drop_previous = HUB_READ(record.get_bool("drop_previous"));
  const Json* installed = HUB_READ(record.field("installed"));
  if (!installed->is_null()) {
    // The record is read exactly as the manifest reads its entries.
    auto records = parse_manifest(json::dump_compact(Json::array({*installed})));
    if (!records) return bad(fmt::format("the record in it cannot be read: {}", records.error()));
    entry.installed = std::move(records->front());
  }
  if (entry.phase == JournalPhase::placed && !entry.installed) return bad("a placed install without its record");
  return entry;
}

#undef HUB_READ

// The indices the install appended to its progress file. A line cut short by the end of the
// process, or anything else that is not a number, ends the list.
std::set<size_t> reached(const fs::path& progress) {
  std::set<size_t> out;
  auto text = support::read_file(progress);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    size_t index = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + nl, index);
    if (ec != std::errc() || end != rest.data() + nl) break;
    out.insert(index);
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// What lies at `name` in `dir`, never following a link.
std::optional<struct stat> look_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

bool is_regular_at(int dir, const std::string& name) {
  const auto st = look_at(dir, name);
  return st && S_ISREG(st->st_mode);
}

bool exists_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// --- plug-ins ---------------------------------------------------------------------------------

bool holds_bundle(const platform::ToolPaths& tools, const fs::path& target, const std::string& id) {
  struct stat st {};
  return ::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         plist_value(tools, target, "CFBundleIdentifier") == id;
}

// A bundle's progress line is written after the earlier copy went aside and before the new copy
// takes its name. An earlier copy waiting aside goes back; in its place, or where none was, a
// bundle with the planned identifier at a target the install reached is the install's own copy.
void undo_plugin(const Services& services, const JournalEntry& entry, const std::set<size_t>& reached) {
  for (size_t i = entry.bundles.size(); i-- > 0;) {
    const JournalBundle& bundle = entry.bundles[i];
    const fs::path target = bundle.target;
    const fs::path dir = target.parent_path();
    (void)support::remove_tree(dir / fmt::format(".{}.incoming", bundle.name));
    if (reached.contains(i) && holds_bundle(services.tools, target, bundle.id)) (void)support::remove_tree(target);
    const fs::path outgoing = dir / fmt::format(".{}.outgoing", bundle.name);
    // An aside copy with the target taken and not reached is an older leftover, not this install's.
    if (exists_at(outgoing) && (reached.contains(i) || !exists_at(target))) {
      (void)detail::rename_no_replace(AT_FDCWD, outgoing.string(), AT_FDCWD, target.string());
    }
  }
}

void finish_plugin(const JournalEntry& entry) {
  for (const auto& bundle : entry.bundles) {
    const fs::path dir = fs::path(bundle.target).parent_path();
    (void)support::remove_tree(dir / fmt::format(".{}.incoming", bundle.name));
    (void)support::remove_tree(dir / fmt::format(".{}.outgoing", bundle.name));
  }
}

// --- content ----------------------------------------------------------------------------------

// Calls `visit(folder, name, index)` for each file of the entry whose folder below the product's
// folder can still be reached without a link, last first.
template <typename Visit>
void for_each_file(const JournalEntry& entry, Visit&& visit) {
  auto destination = detail::open_product_folder(entry.destination, MissingFolders::fail);
  if (!destination) return;
  for (size_t i = entry.files.size(); i-- > 0;) {
    const auto rel = checked_relative(entry.files[i]);
    if (!rel) continue;
    auto folder = detail::open_below(destination->get(), rel->parent_path(), MissingFolders::fail);
    if (!folder) continue;
    visit(folder->get(), rel->filename().string(), i);
  }
}

// A file's progress line is written after a recorded file it replaces went aside and before the
// new copy takes its name: a file at a target the install reached is its copy, and a recorded
// file waiting aside (a name only this install makes) goes back.
void undo_content(const JournalEntry& entry, const std::set<size_t>& reached) {
  for_each_file(entry, [&](int folder, const std::string& name, size_t i) {
    (void)::unlinkat(folder, incoming_name(entry.pid, i).c_str(), 0);
    if (reached.contains(i) && is_regular_at(folder, name)) (void)::unlinkat(folder, name.c_str(), 0);
    const std::string previous = previous_name(entry.pid, i);
    if (look_at(folder, previous)) (void)detail::rename_no_replace(folder, previous, folder, name);
  });
}

void finish_content(const JournalEntry& entry) {
  for_each_file(entry, [&](int folder, const std::string&, size_t i) {
    (void)::unlinkat(folder, incoming_name(entry.pid, i).c_str(), 0);
    (void)::unlinkat(folder, previous_name(entry.pid, i).c_str(), 0);
  });
}

// --- the factory library ----------------------------------------------------------------------

fs::path factory_incoming(const JournalEntry& entry) {
  return fs::path(entry.destination).parent_path() / fmt::format(".merlox-factory-incoming-{}", entry.tag);
}

fs::path factory_previous(const JournalEntry& entry) {
  return fs::path(entry.destination).parent_path() / fmt::format(".merlox-factory-previous-{}", entry.tag);
}

// The progress line is written after the old library went aside and before the new one takes
// its name: once reached, the library at the destination is the new one.
void undo_factory(const JournalEntry& entry, const std::set<size_t>& reached) {
  const fs::path destination = entry.destination;
  if (reached.contains(0)) (void)support::remove_tree(destination);
  const fs::path previous = factory_previous(entry);
  if (exists_at(previous)) {
    (void)detail::rename_no_replace(AT_FDCWD, previous.string(), AT_FDCWD, destination.string());
  }
  (void)support::remove_tree(factory_incoming(entry));
}

void finish_factory(const JournalEntry& entry) {
  (void)support::remove_tree(factory_incoming(entry));
  const fs::path previous = factory_previous(entry);
  if (!exists_at(previous)) return;
  if (entry.drop_previous) {
    (void)support::remove_tree(previous);
  } else {
    support::log_hub(
        fmt::format("Previous factory folder preserved at {} because its contents changed during installation.",
                    path_text(previous)));
  }
}

// Finishes or undoes one journal; false when it must stay for a later run.
bool recover(const Services& services, const JournalEntry& entry, const fs::path& progress) {
  if (entry.phase == JournalPhase::placing) {
    const std::set<size_t> got = reached(progress);
    switch (entry.placement) {
      case JournalPlacement::plugin:
        undo_plugin(services, entry, got);
        break;
      case JournalPlacement::content:
        undo_content(entry, got);
        break;
      case JournalPlacement::factory:
        undo_factory(entry, got);
        break;
    }
    support::log_hub(fmt::format("An install of {} was cut short; what it had changed was undone.",
                                 support::lossy_utf8(entry.product_slug)));
    return true;
  }
  switch (entry.placement) {
    case JournalPlacement::plugin:
      finish_plugin(entry);
      break;
    case JournalPlacement::content:
      finish_content(entry);
      break;
    case JournalPlacement::factory:
      finish_factory(entry);
      break;
  }
  if (auto recorded = record(services.env, *entry.installed); !recorded) {
    support::log_hub(
        fmt::format("An install of {} was cut short after its files were placed, and it could not be "
                    "recorded yet: {}",
                    support::lossy_utf8(entry.product_slug), recorded.error().message()));
    return false;
  }
  support::log_hub(fmt::format("An install of {} was cut short after its files were placed; it was recorded.",
                               support::lossy_utf8(entry.product_slug)));
  return true;
}

void recover_journals(const Services& services, const fs::path& data) {
  for (const auto& name : names_in(data)) {
    const auto pid = support::leftover_owner(name, kJournalPrefix, kJournalSuffix);
    if (!pid || !ended_or_ours(*pid)) continue;
    const fs::path path = data / name;
    const fs::path progress =
        data / (name.substr(0, name.size() - kJournalSuffix.size()) + std::string(kProgressSuffix));
    auto text = support::read_file(path);
    if (!text) continue;
    auto entry = parse_journal(*text);
    if (!entry) {
      // Not written by this program as it is; nothing in it can be trusted to act on.
      support::log_hub(fmt::format("The install journal {} could not be read ({}); it was removed.", path_text(path),
                                   entry.error()));
    } else if (!recover(services, *entry, progress)) {
      continue;
    }
    (void)::unlink(progress.c_str());
    (void)::unlink(path.c_str());
  }
  // Progress files whose journal was never written, or is gone.
  for (const auto& name : names_in(data)) {
    const auto pid = support::leftover_owner(name, kJournalPrefix, kProgressSuffix);
    if (!pid || !ended_or_ours(*pid)) continue;
    const std::string journal = name.substr(0, name.size() - kProgressSuffix.size()) + std::string(kJournalSuffix);
    if (!exists_at(data / journal)) (void)::unlink((data / name).c_str());
  }
}

void remove_stale_workspaces(const platform::Environment& env) {
  auto cache = settings::cache_dir(env);
  if (!cache) return;
  const fs::path root = *cache / "package-workspaces";
  struct stat st {};
  // Only a real folder is ours to clean; a link there is refused by every install anyway.
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  for (const auto& name : names_in(root)) {
    const auto pid = support::leftover_owner(name, kWorkspacePrefix);
    if (pid && ended_or_ours(*pid)) (void)support::remove_tree(root / name);
  }
}

}  // namespace

std::string serialise_journal(const JournalEntry& entry) {
  return json::dump_pretty(entry_json(entry));
}

tl::expected<JournalEntry, std::string> parse_journal(std::string_view text) {
  if (!support::is_valid_utf8(text)) return bad("the file is not UTF-8 text");
  auto parsed = json::parse_strict(text);
  if (!parsed) return bad(parsed.error());
  return read_entry(*parsed);
}

std::string incoming_name(uint32_t pid, size_t index) {
  return fmt::format(".hub-incoming-{}-{}", pid, index);
}

std::string previous_name(uint32_t pid, size_t index) {
  return fmt::format(".hub-previous-{}-{}", pid, index);
}

Journal::Journal(const platform::Environment& env, std::string slug) : env_(env) {
  entry_.pid = static_cast<uint32_t>(::getpid());
  entry_.product_slug = std::move(slug);
}

Result<void> Journal::begin_plugin(std::vector<JournalBundle> bundles) {
  entry_.placement = JournalPlacement::plugin;
  entry_.bundles = std::move(bundles);
  return begun();
}

Result<void> Journal::begin_content(const fs::path& destination, std::vector<std::string> files) {
  entry_.placement = JournalPlacement::content;
  entry_.destination = path_text(destination);
  entry_.files = std::move(files);
  return begun();
}

Result<void> Journal::begin_factory(const fs::path& destination, std::string tag) {
  entry_.placement = JournalPlacement::factory;
  entry_.destination = path_text(destination);
  entry_.tag = std::move(tag);
  return begun();
}

Result<void> Journal::begun() {
  HUB_TRY_VOID(write());
  noted("begun", 0);
  return {};
}

Result<void> Journal::reaching(size_t index) {
  if (!progress_.is_open()) return fail(HubError::internal("could not write the install journal: it was not begun"));
  const std::string line = fmt::format("{}\n", index);
  // One write of a few bytes: a process killed around it leaves the line whole or not at all.
  const ssize_t n = ::write(progress_.get(), line.data(), line.size());
  if (n != static_cast<ssize_t>(line.size())) {
    return fail(HubError::internal(
        fmt::format("could not write the install journal: {}", n < 0 ? std::strerror(errno) : "short write")));
  }
  noted("reaching", index);
  return {};
}

Result<void> Journal::placed(const Installed& record, bool drop_previous) {
  entry_.phase = JournalPhase::placed;
  entry_.installed = record;
  entry_.drop_previous = drop_previous;
  HUB_TRY_VOID(write());
  noted("placed", 0);
  return {};
}

Result<void> Journal::placed_files(std::vector<std::string> files, bool drop_previous) {
  Installed record = base_;
  record.files = std::move(files);
  return placed(record, drop_previous);
}

Result<void> Journal::write() {
  auto failed = [](const std::string& why) {
    return fail(HubError::internal(fmt::format("could not write the install journal: {}", why)));
  };
  if (!path_) {
    const fs::path data = HUB_TRY(settings::data_dir(env_));
    const std::string stem = fmt::format("{}{}-{}", kJournalPrefix, entry_.pid, next_journal.fetch_add(1));
    const fs::path progress = data / (stem + std::string(kProgressSuffix));
    // Recovery removes every leftover of this process before an install begins, so the name is
    // free; a name taken anyway is not written through.
    progress_ = support::UniqueFd(
        ::open(progress.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!progress_.is_open()) return failed(std::strerror(errno));
    path_ = data / (stem + std::string(kJournalSuffix));
  }
  if (auto written = support::write_atomic(*path_, serialise_journal(entry_), 0600); !written) {
    return failed(written.error().detail);
  }
  return {};
}

void Journal::discard() {
  if (!path_) return;
  progress_ = support::UniqueFd();
  fs::path progress = *path_;
  progress.replace_extension(kProgressSuffix);
  (void)::unlink(path_->c_str());
  (void)::unlink(progress.c_str());
  path_.reset();
}

void on_journal_step_ForTesting(JournalStepForTesting hook) {
  step_hook() = std::move(hook);
}

void recover_interrupted(const Services& services) {
  // Nothing is created here: without a data folder there is no journal either.
  if (auto data = settings::data_dir_path(services.env)) recover_journals(services, *data);
  remove_stale_workspaces(services.env);
}

void recover_at_start(InstallLock& lock, const Services& services) {
  try {
    auto guard = lock.acquire();
    if (!guard) return;
    recover_interrupted(services);
  } catch (const std::exception& e) {
    support::log_hub(fmt::format("could not recover interrupted installs: {}", e.what()));
  }
}

}  // namespace hub::install
