#include "install/journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include "install/base.h"
#include "install/files.h"
#include "install/names.h"
#include "platform/file_status.h"
#include "settings/settings.h"
#include "support/atomic_file.h"
#include "support/durable.h"
#include "support/file_tree.h"
#include "support/json.h"
#include "support/paths.h"
#include "support/text.h"
#include "trust/folders.h"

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

}  // namespace

namespace {

// Deeper than any bundle or library the Hub places; a folder deeper still is not one of its copies.
constexpr int kMaxCopyDepth = 64;

// Adds the entries below the open folder `folder` to `contents` (never following a link), `depth`
// levels below the copy, and stops once more than `limit` are counted. A folder that its owner
// cannot open is counted but not entered, both when the copy is noted and when it is looked at
// again: its owner changes nothing in it without first changing its bits, and with them its
// status. Answers 0 or the error number that kept the count from being whole.
int count_below(int folder, int depth, uint64_t limit, Contents& contents) {
  if (depth > kMaxCopyDepth) return ELOOP;
  std::vector<std::string> names;
  if (const int err = support::names_in(folder, names); err != 0) return err;
  for (const auto& name : names) {
    platform::FileStatus st;
    if (const int err = platform::file_status_at(folder, name.c_str(), st, platform::Origin::skip); err != 0) {
      return err;
    }
    if (++contents.amount > limit) return 0;
    contents.latest = std::max(contents.latest, st.changed);
    if (!S_ISDIR(st.mode)) continue;
    support::UniqueFd below(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!below.is_open()) {
      if (errno == EACCES) continue;
      return errno;
    }
    if (const int err = count_below(below.get(), depth + 1, limit, contents); err != 0) return err;
  }
  return 0;
}

// The contents of the entry `st` describes, `name` in `dir`; for a folder, counted no further than
// `limit` entries.
tl::expected<Contents, int> contents_of(int dir, const std::string& name, const platform::FileStatus& st,
                                        uint64_t limit) {
  if (!S_ISDIR(st.mode)) return Contents{false, st.size, st.modified};
  support::UniqueFd folder(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!folder.is_open()) return tl::unexpected(errno);
  // The folder counted is the one whose status was read, not one renamed to its name meanwhile.
  if (::fstat(folder.get(), &opened) != 0) return tl::unexpected(errno);
  if (static_cast<uint64_t>(opened.st_ino) != st.inode || static_cast<uint64_t>(opened.st_dev) != st.device) {
    return tl::unexpected(ENOENT);
  }
  Contents contents{true, 0, {}};
  if (const int err = count_below(folder.get(), 0, limit, contents); err != 0) return tl::unexpected(err);
  return contents;
}

}  // namespace

tl::expected<FileId, int> identity_at(int dir, const std::string& name) {
  platform::FileStatus st;
  if (const int err = platform::file_status_at(dir, name.c_str(), st, platform::Origin::read); err != 0) {
    return tl::unexpected(err);
  }
  FileId id{st.device, st.inode, st.born, st.generation, {}};
  id.contents = HUB_TRY(contents_of(dir, name, st, UINT64_MAX));
  return id;
}

bool is_copy_at(int dir, const std::string& name, const FileId& noted) {
  if (!noted.contents) return false;
  platform::FileStatus st;
  const auto origin = noted.generation ? platform::Origin::read : platform::Origin::skip;
  if (platform::file_status_at(dir, name.c_str(), st, origin) != 0) return false;
  if (st.device != noted.device || st.inode != noted.inode) return false;
  if ((noted.born && st.born != noted.born) || (noted.generation && st.generation != noted.generation)) return false;
  // The work's copies are regular files and folders only.
  if (!(noted.contents->folder ? S_ISDIR(st.mode) : S_ISREG(st.mode))) return false;
  // A folder that holds more entries than the copy did is another one already: the count stops
  // there, so a large tree of someone else's is never walked whole.
  const auto now = contents_of(dir, name, st, noted.contents->amount);
  return now && *now == *noted.contents;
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

namespace {

// An absolute path of plain names: nothing in it steps back or stands for the folder it is in.
bool plain_absolute(const std::string& path) {
  return support::plain_below({"/"}, path).has_value();
}

// Whether the entry's destination is one its product and placement give: the factory library's
// folder has its one name; a content product's folder is named after the product, but for the one
// folder that every preset pack shares.
bool destination_of(const JournalEntry& entry) {
  const auto parts = support::path_components(entry.destination);
  if (entry.placement == JournalPlacement::factory) {
    return entry.product_slug == names::kFactorySlug && parts.back() == names::kFactorySlug;
  }
  if (parts.back() == entry.product_slug && entry.product_slug != names::kFactorySlug) return true;
  constexpr std::string_view kPresets[] = {"Library", "Application Support", "KAVRO Labs", "Synth", "Presets"};
  return parts.size() > std::size(kPresets) &&
         std::equal(std::begin(kPresets), std::end(kPresets), parts.end() - std::ssize(kPresets));
}

}  // namespace

std::optional<std::string> unusable_names(const JournalEntry& entry) {
  auto quoted = [](std::string_view what, const std::string& name) {
    return fmt::format("{} `{}`", what, support::escaped(name, support::ControlEscape::hex));
  };
  if (!support::is_product_slug(entry.product_slug)) return quoted("the product", entry.product_slug);
  if (!names::is_tag(entry.tag)) return quoted("the tag", entry.tag);
  for (const auto* record : {&entry.before, &entry.installed}) {
    if (*record && (*record)->product_slug != entry.product_slug) return quoted("a record of", (*record)->product_slug);
  }
  switch (entry.placement) {
    case JournalPlacement::plugin:
    case JournalPlacement::removal:
      for (const auto& bundle : entry.bundles) {
        if (!acceptable_bundle_name(bundle.name)) return quoted("the bundle", bundle.name);
        if (!plain_absolute(bundle.target) || support::file_name(bundle.target) != bundle.name) {
          return quoted("the bundle's place", bundle.target);
        }
      }
      break;
    case JournalPlacement::content:
    case JournalPlacement::factory:
      if (!plain_absolute(entry.destination) || !destination_of(entry)) return quoted("the folder", entry.destination);
      for (const auto& file : entry.files) {
        // Exactly as the install writes them: rebuilt from their checked names, with nothing that
        // would read the same once rebuilt ("a//b", "a/b/").
        const auto checked = checked_relative(file);
        if (!checked || checked->native() != file) return quoted("the file", file);
      }
      break;
  }
  return std::nullopt;
}

// A progress line: the target's number, the copy's device and inode number, then what the file
// system told of the copy's making, each only when it told it ("b" and the birth time, "g" and the
// generation), and last the copy's contents ("f" for a file, "d" for a folder, then its amount and
// the time, as "amount@seconds.nanoseconds"): "3 2049 131077 b1700000000.000000001 g77
// f4096@1700000000.000000002". An earlier Hub ended the line after the inode number.
std::string progress_line(size_t index, const FileId& copy) {
  auto time = [](const platform::FileTime& at) { return fmt::format("{}.{:09}", at.seconds, at.nanoseconds); };
  std::string line = fmt::format("{} {} {}", index, copy.device, copy.inode);
  if (copy.born) line += " b" + time(*copy.born);
  if (copy.generation) line += fmt::format(" g{}", *copy.generation);
  if (copy.contents) {
    line +=
        fmt::format(" {}{}@{}", copy.contents->folder ? 'd' : 'f', copy.contents->amount, time(copy.contents->latest));
  }
  return line + "\n";
}

namespace {

// Reads the progress notes off the front of a text, one part at a time; a part that is not as it
// is written fails, and the note it is in with it.
class NoteReader {
 public:
  explicit NoteReader(std::string_view& text) : rest_(text) {}

  // A decimal number; an unsigned one has no sign.
  template <typename T>
  bool number(T& value) {
    const auto [at, ec] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), value);
    if (ec != std::errc() || at == rest_.data()) return false;
    rest_.remove_prefix(static_cast<size_t>(at - rest_.data()));
    return true;
  }
  bool next(char c) {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }
  // Seconds, a dot and exactly nine digits of nanoseconds.
  bool time(platform::FileTime& at) {
    if (!number(at.seconds) || !next('.') || rest_.size() < 9) return false;
    uint32_t nanoseconds = 0;
    for (const char c : rest_.substr(0, 9)) {
      if (c < '0' || c > '9') return false;
      nanoseconds = nanoseconds * 10 + static_cast<uint32_t>(c - '0');
    }
    rest_.remove_prefix(9);
    at.nanoseconds = nanoseconds;
    return true;
  }

 private:
  std::string_view& rest_;
};

}  // namespace

Reached parse_progress(std::string_view text) {
  Reached out;
  while (!text.empty()) {
    NoteReader note(text);
    uint64_t index = 0;
    FileId id;
    if (!note.number(index) || !note.next(' ') || !note.number(id.device) || !note.next(' ') ||
        !note.number(id.inode)) {
      break;
    }
    if (!note.next('\n')) {
      if (!note.next(' ')) break;
      if (note.next('b')) {
        if (!note.time(id.born.emplace()) || !note.next(' ')) break;
      }
      if (note.next('g')) {
        if (!note.number(id.generation.emplace()) || !note.next(' ')) break;
      }
      Contents& contents = id.contents.emplace();
      contents.folder = note.next('d');
      if ((!contents.folder && !note.next('f')) || !note.number(contents.amount) || !note.next('@') ||
          !note.time(contents.latest) || !note.next('\n')) {
        break;
      }
    }
    out[static_cast<size_t>(index)] = id;
  }
  return out;
}

Journal::Journal(const settings::DataFolder& data, std::string slug) : Journal(&data, std::move(slug)) {}

Journal::Journal(const settings::DataFolder* data, std::string slug) : data_(data) {
  entry_.pid = static_cast<uint32_t>(::getpid());
  entry_.product_slug = std::move(slug);
  entry_.tag = file_tag_ = names::fresh_tag(next_journal.fetch_add(1));
}

Journal Journal::in_memory_ForTesting() {
  return Journal(nullptr, {});
}

Result<void> Journal::begin_plugin(std::vector<JournalBundle> bundles, WorkFolders folders) {
  entry_.placement = JournalPlacement::plugin;
  entry_.bundles = std::move(bundles);
  folders_ = std::move(folders);
  return note_begun();
}

Result<void> Journal::begin_content(const fs::path& destination, std::vector<std::string> files,
                                    support::UniqueFd folder) {
  entry_.placement = JournalPlacement::content;
  entry_.destination = detail::path_text(support::normal_form(destination));
  entry_.files = std::move(files);
  folders_.clear();
  folders_.push_back(std::move(folder));
  return note_begun();
}

Result<void> Journal::begin_factory(const fs::path& destination, std::string tag, support::UniqueFd parent) {
  entry_.placement = JournalPlacement::factory;
  entry_.tag = std::move(tag);
  entry_.destination = detail::path_text(support::normal_form(destination));
  folders_.clear();
  folders_.push_back(std::move(parent));
  return note_begun();
}

Result<void> Journal::begin_removal(std::vector<JournalBundle> bundles, WorkFolders folders) {
  entry_.placement = JournalPlacement::removal;
  entry_.bundles = std::move(bundles);
  folders_ = std::move(folders);
  return note_begun();
}

Result<void> Journal::note_begun() {
  HUB_TRY_VOID(write());
  begun_ = true;
  noted("begun", 0);
  return {};
}

Result<void> Journal::reaching(size_t index, FileId copy) {
  if (data_ != nullptr) {
    if (!progress_.is_open()) {
      return fail(HubError::internal("could not write the install journal: it was not begun"));
    }
    const std::string line = progress_line(index, copy);
    // One write of a few bytes: a process killed around it leaves the line whole or not at all.
    const ssize_t n = ::write(progress_.get(), line.data(), line.size());
    if (n != static_cast<ssize_t>(line.size())) {
      return fail(HubError::internal(
          fmt::format("could not write the install journal: {}", n < 0 ? std::strerror(errno) : "short write")));
    }
  }
  // Only a note that was made counts: without it the copy never takes the target's name.
  reached_[index] = copy;
  noted("reaching", index);
  return {};
}

Result<void> Journal::placed(const Installed& record, bool drop_previous) {
  // What was placed reaches the disk before the note that lets the kept copies go does.
  std::set<dev_t> synced;
  for (const auto& folder : folders_) {
    struct stat st {};
    if (!folder.is_open() || ::fstat(folder.get(), &st) != 0 || !synced.insert(st.st_dev).second) continue;
    if (const int err = support::make_durable(folder.get(), support::Durable::file_system); err != 0) {
      return fail(
          HubError::internal(fmt::format("could not write the installed files to the disk: {}", std::strerror(err))));
    }
  }
  entry_.phase = JournalPhase::placed;
  entry_.installed = record;
  entry_.drop_previous = drop_previous;
  HUB_TRY_VOID(write());
  noted("placed", 0);
  return {};
}

Result<void> Journal::write() {
  if (data_ == nullptr) return {};
  const int data = data_->fd.get();
  auto failed = [](const std::string& why) {
    return fail(HubError::internal(fmt::format("could not write the install journal: {}", why)));
  };
  if (!progress_.is_open()) {
    // The progress file is locked before it has its name, and it has its name before the journal
    // names anything: recovery never finds the journal of live work without finding its lock
    // held, nor a progress file of live work unlocked.
    const std::string progress = names::progress_file(file_tag_);
    const std::string made = support::temporary_name_for(progress).string();
    (void)::unlinkat(data, made.c_str(), 0);
    auto locked = support::create_locked(data, made, O_WRONLY | O_APPEND, 0600, [] { noted("locking", 0); });
    if (!locked) return failed(std::strerror(locked.error()));
    if (const int err = trust::rename_no_replace(data, made, data, progress); err != 0) {
      (void)::unlinkat(data, made.c_str(), 0);
      return failed(std::strerror(err));
    }
    progress_ = std::move(*locked);
  }
  // Flushed with its folder: the journal must be on the disk before the first target changes,
  // and its last note before the record is written.
  if (auto written = support::write_atomic_at(data, names::journal_file(file_tag_), serialise_journal(entry_), 0600,
                                              support::Flush::to_disk);
      !written) {
    return failed(written.error().detail);
  }
  return {};
}

void end_journal(int data, const std::string& tag, int progress, JournalEnd end) {
  switch (end) {
    case JournalEnd::waits:
      return;
    case JournalEnd::names_kept_copies:
      // What stays aside stays named: the journal stays for recovery, which puts each copy back once
      // its name is free. The work's own copies are gone, so it no longer names a target it reached:
      // a later file that gets the same identity is never taken for one of them.
      if (progress >= 0) (void)::ftruncate(progress, 0);
      return;
    case JournalEnd::goes:
      // The journal goes first: a progress file alone is never acted on.
      (void)::unlinkat(data, names::journal_file(tag).c_str(), 0);
      if (progress >= 0) (void)::unlinkat(data, names::progress_file(tag).c_str(), 0);
      return;
  }
}

void Journal::end(JournalEnd end) {
  if (!progress_.is_open()) return;
  end_journal(data_->fd.get(), file_tag_, progress_.get(), end);
  progress_ = support::UniqueFd();
}

void on_journal_step_ForTesting(JournalStepForTesting hook) {
  step_hook() = std::move(hook);
}

}  // namespace hub::install
