#include "install/journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <random>

#include "install/files.h"
#include "settings/settings.h"
#include "support/atomic_file.h"
#include "support/json.h"
#include "support/text.h"

namespace hub::install {

namespace fs = std::filesystem;
using json::Json;
using json::OJson;

namespace {

std::atomic<uint64_t> next_journal{0};

JournalStepForTesting& step_hook() {
  static JournalStepForTesting hook;
  return hook;
}

void noted(std::string_view step, size_t index) {
  if (step_hook()) step_hook()(step, index);
}

constexpr std::pair<JournalPhase, std::string_view> kPhases[] = {
    {JournalPhase::placing, "placing"},
    {JournalPhase::placed, "placed"},
};
constexpr std::pair<JournalPlacement, std::string_view> kPlacements[] = {
    {JournalPlacement::plugin, "plugin"},
    {JournalPlacement::content, "content"},
    {JournalPlacement::factory, "factory"},
    {JournalPlacement::removal, "removal"},
};

template <typename E, size_t N>
std::string_view name_of(const std::pair<E, std::string_view> (&table)[N], E value) {
  for (const auto& [e, name] : table) {
    if (e == value) return name;
  }
  return table[0].second;
}

template <typename E, size_t N>
json::Read<E> value_of(const std::pair<E, std::string_view> (&table)[N], const std::string& name,
                       std::string_view what) {
  for (const auto& [e, text] : table) {
    if (text == name) return e;
  }
  return tl::unexpected(fmt::format("unknown {} `{}`", what, support::lossy_utf8(name)));
}

OJson optional_record(const std::optional<Installed>& record) {
  return record ? to_json(*record) : OJson(nullptr);
}

OJson entry_json(const JournalEntry& entry) {
  OJson out;
  out["pid"] = entry.pid;
  out["product_slug"] = entry.product_slug;
  out["tag"] = entry.tag;
  out["phase"] = name_of(kPhases, entry.phase);
  out["placement"] = name_of(kPlacements, entry.placement);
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
  out["drop_previous"] = entry.drop_previous;
  out["before"] = optional_record(entry.before);
  out["installed"] = optional_record(entry.installed);
  return out;
}

template <typename T>
using Read = json::Read<T>;

constexpr std::string_view kEntryFields[] = {"pid",           "product_slug", "tag",         "phase",
                                             "placement",     "bundles",      "destination", "files",
                                             "drop_previous", "before",       "installed"};
constexpr std::string_view kBundleFields[] = {"name", "id", "target"};

Read<JournalBundle> read_bundle(const Json& value) {
  const auto record = HUB_TRY(json::Record::read(value, kBundleFields));
  JournalBundle bundle;
  bundle.name = HUB_TRY(record.get_string("name"));
  bundle.id = HUB_TRY(record.get_string("id"));
  bundle.target = HUB_TRY(record.get_string("target"));
  return bundle;
}

// A record embedded in the journal, read exactly as the manifest reads its entries; null is none.
Read<std::optional<Installed>> read_optional_record(const json::Record& entry, std::string_view key) {
  const Json* value = HUB_TRY(entry.field(key));
  if (value->is_null()) return std::optional<Installed>();
  auto record = read_installed(*value);
  if (!record) return tl::unexpected(fmt::format("the record `{}` in it cannot be read: {}", key, record.error()));
  return std::optional<Installed>(std::move(*record));
}

Read<JournalEntry> read_entry(const Json& value) {
  const auto record = HUB_TRY(json::Record::read(value, kEntryFields));
  JournalEntry entry;
  const uint64_t pid = HUB_TRY(record.get_uint("pid"));
  if (pid > UINT32_MAX) return tl::unexpected(std::string("the process id is out of range"));
  entry.pid = static_cast<uint32_t>(pid);
  entry.product_slug = HUB_TRY(record.get_string("product_slug"));
  entry.tag = HUB_TRY(record.get_string("tag"));
  entry.phase = HUB_TRY(value_of(kPhases, HUB_TRY(record.get_string("phase")), "phase"));
  entry.placement = HUB_TRY(value_of(kPlacements, HUB_TRY(record.get_string("placement")), "placement"));
  const Json* bundles = HUB_TRY(json::as_array(*HUB_TRY(record.field("bundles"))));
  for (const auto& item : *bundles) entry.bundles.push_back(HUB_TRY(read_bundle(item)));
  entry.destination = HUB_TRY(record.get_string("destination"));
  const Json* files = HUB_TRY(json::as_array(*HUB_TRY(record.field("files"))));
  for (const auto& item : *files) entry.files.push_back(HUB_TRY(json::as_string(item)));
  entry.drop_previous = HUB_TRY(record.get_bool("drop_previous"));
  entry.before = HUB_TRY(read_optional_record(record, "before"));
  entry.installed = HUB_TRY(read_optional_record(record, "installed"));
  if (entry.phase == JournalPhase::placed && !entry.installed) {
    return tl::unexpected(std::string("a placed install without its record"));
  }
  return entry;
}

// Names private copies apart from those of any earlier process that had the same id: the
// system hands process ids out again, and a copy kept aside by one is never taken for another's.
std::string fresh_tag(uint32_t pid, uint64_t n) {
  uint32_t salt = 0;
  try {
    salt = std::random_device()();
  } catch (const std::exception&) {
    // No source of randomness: the clock still sets this process's names apart from earlier ones.
    salt = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return fmt::format("{}-{}-{:08x}", pid, n, salt);
}

}  // namespace

FileId file_id(const struct stat& st) {
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::string serialise_journal(const JournalEntry& entry) {
  return json::dump_pretty(entry_json(entry));
}

tl::expected<JournalEntry, std::string> parse_journal(std::string_view text) {
  if (!support::is_valid_utf8(text)) return tl::unexpected(std::string("the file is not UTF-8 text"));
  auto parsed = json::parse_strict(text);
  if (!parsed) return tl::unexpected(parsed.error());
  return read_entry(*parsed);
}

std::vector<std::pair<size_t, FileId>> parse_progress(std::string_view text) {
  std::vector<std::pair<size_t, FileId>> out;
  auto number = [](std::string_view& rest, char end, uint64_t& value) {
    const auto [at, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || at == rest.data() + rest.size() || *at != end) return false;
    rest.remove_prefix(static_cast<size_t>(at - rest.data()) + 1);
    return true;
  };
  while (!text.empty()) {
    uint64_t index = 0;
    FileId id;
    if (!number(text, ' ', index) || !number(text, ' ', id.device) || !number(text, '\n', id.inode)) break;
    out.emplace_back(static_cast<size_t>(index), id);
  }
  return out;
}

Journal::Journal() {
  entry_.pid = static_cast<uint32_t>(::getpid());
  entry_.tag = fresh_tag(entry_.pid, next_journal.fetch_add(1));
}

Journal::Journal(const platform::Environment& env, std::string slug) : Journal() {
  env_ = &env;
  entry_.product_slug = std::move(slug);
}

Result<void> Journal::begin_plugin(std::vector<JournalBundle> bundles) {
  entry_.placement = JournalPlacement::plugin;
  entry_.bundles = std::move(bundles);
  return begun();
}

Result<void> Journal::begin_content(const fs::path& destination, std::vector<std::string> files) {
  entry_.placement = JournalPlacement::content;
  entry_.destination = detail::path_text(destination);
  entry_.files = std::move(files);
  return begun();
}

Result<void> Journal::begin_factory(const fs::path& destination, std::string tag) {
  entry_.placement = JournalPlacement::factory;
  entry_.tag = std::move(tag);
  entry_.destination = detail::path_text(destination);
  return begun();
}

Result<void> Journal::begin_removal(std::vector<JournalBundle> bundles) {
  entry_.placement = JournalPlacement::removal;
  entry_.bundles = std::move(bundles);
  return begun();
}

Result<void> Journal::begun() {
  HUB_TRY_VOID(write());
  noted("begun", 0);
  return {};
}

Result<void> Journal::reaching(size_t index, FileId copy) {
  if (env_ != nullptr) {
    if (!progress_.is_open()) {
      return fail(HubError::internal("could not write the install journal: it was not begun"));
    }
    const std::string line = fmt::format("{} {} {}\n", index, copy.device, copy.inode);
    // One write of a few bytes: a process killed around it leaves the line whole or not at all.
    const ssize_t n = ::write(progress_.get(), line.data(), line.size());
    if (n != static_cast<ssize_t>(line.size())) {
      return fail(HubError::internal(
          fmt::format("could not write the install journal: {}", n < 0 ? std::strerror(errno) : "short write")));
    }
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

Result<void> Journal::write() {
  if (env_ == nullptr) return {};
  auto failed = [](const std::string& why) {
    return fail(HubError::internal(fmt::format("could not write the install journal: {}", why)));
  };
  if (!path_) {
    const fs::path data = HUB_TRY(settings::data_dir(*env_));
    const std::string stem = fmt::format("{}{}-{}", kJournalPrefix, entry_.pid, next_journal.fetch_add(1));
    const fs::path progress = data / (stem + std::string(kProgressSuffix));
    // The progress file is made before the journal and locked before the journal names anything,
    // so recovery never finds a journal whose work lives without finding its lock held. A name
    // taken already is never written through.
    progress_ = support::UniqueFd(
        ::open(progress.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!progress_.is_open()) return failed(std::strerror(errno));
    if (::flock(progress_.get(), LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      progress_ = support::UniqueFd();
      (void)::unlink(progress.c_str());
      return failed(std::strerror(err));
    }
    path_ = data / (stem + std::string(kJournalSuffix));
  }
  // Flushed with its folder: the journal must be on the disk before the first target changes,
  // and its last note before the record is written.
  if (auto written = support::write_atomic(*path_, serialise_journal(entry_), 0600, support::Flush::to_disk);
      !written) {
    return failed(written.error().detail);
  }
  return {};
}

void Journal::discard() {
  if (!path_) return;
  fs::path progress = *path_;
  progress.replace_extension(kProgressSuffix);
  // The journal goes first: a progress file alone is never acted on.
  (void)::unlink(path_->c_str());
  (void)::unlink(progress.c_str());
  progress_ = support::UniqueFd();
  path_.reset();
}

void on_journal_step_ForTesting(JournalStepForTesting hook) {
  step_hook() = std::move(hook);
}

}  // namespace hub::install
