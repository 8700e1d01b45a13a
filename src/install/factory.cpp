#include "install/factory.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "install/files.h"
#include "install/journal.h"
#include "install/names.h"
#include "platform/open_files.h"
#include "support/file_copy.h"
#include "support/file_tree.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/text.h"
#include "trust/folders.h"

namespace hub::install {

namespace fs = std::filesystem;

namespace factory {

namespace {

using detail::path_text;
using detail::untrusted;

constexpr int kMaxDepth = 8;
constexpr size_t kMaxFiles = 50000;
constexpr std::string_view kSidecarPrefix = "._";

HubError internal_errno(int err) {
  return HubError::internal(std::strerror(err));
}

uint32_t big_endian(std::string_view bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The first bytes of a file, as many as a sidecar's header and its largest descriptor table take.
std::optional<std::pair<std::string, uint64_t>> sidecar_start(const fs::path& path) {
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.is_open()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > kMaxSidecarBytes) return std::nullopt;
  std::string start(26 + 16 * 12, '\0');
  size_t got = 0;
  while (got < start.size()) {
    const ssize_t n = ::pread(fd.get(), start.data() + got, start.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  start.resize(got);
  return std::pair{std::move(start), size};
}

// Whether the listed file `rel` in `incoming` is a tolerated sidecar of something in `allowed`.
bool tolerated_sidecar(const fs::path& incoming, const fs::path& rel, const std::set<fs::path>& allowed) {
  const std::string name = rel.filename().native();
  if (!support::is_valid_utf8(name) || name.size() <= kSidecarPrefix.size() || !name.starts_with(kSidecarPrefix)) {
    return false;
  }
  if (!allowed.contains(rel.parent_path() / name.substr(kSidecarPrefix.size()))) return false;
  const auto start = sidecar_start(incoming / rel);
  return start && sidecar_header_ok(start->first, start->second);
}

}  // namespace

Result<void> ordinary_files(const fs::path& root, const fs::path& folder, int depth, std::vector<fs::path>& list) {
  if (depth > kMaxDepth || list.size() > kMaxFiles) return fail(untrusted("Unexpected factory layout."));
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(HubError::internal(ec.message()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(HubError::internal(ec.message()));
    const auto status = it->symlink_status(ec);
    if (ec) return fail(HubError::internal(ec.message()));
    switch (status.type()) {
      case fs::file_type::directory:
        HUB_TRY_VOID(ordinary_files(root, it->path(), depth + 1, list));
        break;
      case fs::file_type::regular:
        list.push_back(it->path().lexically_relative(root));
        break;
      case fs::file_type::symlink:
        return fail(untrusted("Linked factory content is not allowed."));
      default:
        return fail(untrusted("Special factory files are not allowed."));
    }
  }
  if (ec) return fail(HubError::internal(ec.message()));
  return {};
}

bool sidecar_header_ok(std::string_view start, uint64_t size) {
  constexpr std::string_view kMagic("\x00\x05\x16\x07", 4);
  constexpr std::string_view kVersion("\x00\x02\x00\x00", 4);
  constexpr uint32_t kFinderInfo = 9;
  constexpr uint32_t kResourceFork = 2;
  if (start.size() < 26 || start.substr(0, 4) != kMagic || start.substr(4, 4) != kVersion) return false;
  const uint32_t count = big_endian(start, 24, 2);
  if (count < 1 || count > 16 || start.size() < 26 + 12 * size_t{count}) return false;
  const uint64_t first_data = 26 + 12 * uint64_t{count};
  bool finder_info = false;
  bool resource_fork = false;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = 26 + 12 * size_t{i};
    const uint32_t id = big_endian(start, at, 4);
    const uint64_t offset = big_endian(start, at + 4, 4);
    const uint64_t length = big_endian(start, at + 8, 4);
    bool& seen = id == kFinderInfo ? finder_info : resource_fork;
    if ((id != kFinderInfo && id != kResourceFork) || seen) return false;
    seen = true;
    // Both are at most 32 bits wide, so the sum cannot overflow 64.
    if (offset < first_data || offset + length > size) return false;
    if (id == kFinderInfo && length < 32) return false;
  }
  return finder_info;
}

Result<std::vector<fs::path>> copy_test(const fs::path& incoming, const std::vector<fs::path>& members) {
  std::vector<fs::path> listed;
  HUB_TRY_VOID(ordinary_files(incoming, incoming, 0, listed));
  const std::set<fs::path> expected(members.begin(), members.end());
  std::set<fs::path> allowed;
  for (const auto& member : members) {
    for (fs::path part = member; !part.empty(); part = part.parent_path()) allowed.insert(part);
  }
  for (const auto& file : listed) {
    if (expected.contains(file) || tolerated_sidecar(incoming, file, allowed)) continue;
    return fail(untrusted("Unexpected files appeared while staging the factory library."));
  }
  const std::set<fs::path> present(listed.begin(), listed.end());
  for (const auto& member : members) {
    if (!present.contains(member)) return fail(untrusted("Factory files disappeared while staging the library."));
  }
  return listed;
}

namespace {

HubError through_link_or_file() {
  return untrusted("The factory destination passes through a link or file.");
}

// The refusal of a way to the destination that is not plain folders of the user or root that no
// other account can change.
std::optional<HubError> refusal(const trust::WalkFault& fault) {
  if (auto refused = detail::untrusted_way(fault, trust::kChooseContentFolder)) return refused;
  if (fault.err == ELOOP || fault.err == ENOTDIR) return through_link_or_file();
  return std::nullopt;
}

// The first file listed under `folder`, taken below the destination, that the Hub did not record;
// none when it recorded them all.
const fs::path* first_unclaimed(const fs::path& destination, const std::vector<fs::path>& files,
                                const Claimed& claimed) {
  for (const auto& file : files) {
    if (!claimed.contains(support::normal_form(destination / file))) return &file;
  }
  return nullptr;
}

// Every file listed under `folder`, taken below the destination, is one the Hub recorded.
bool all_claimed(const fs::path& destination, const std::vector<fs::path>& files, const Claimed& claimed) {
  return first_unclaimed(destination, files, claimed) == nullptr;
}

// Copies each member into the fresh folder `incoming` (open), making its folders on the way;
// names below it are opened without following links.
Result<void> copy_members(const fs::path& root, int incoming, const std::vector<fs::path>& members) {
  const mode_t umask = support::process_umask();
  for (const auto& member : members) {
    auto folder = trust::open_below(incoming, member.parent_path(), trust::MissingFolders::create);
    if (!folder) return fail(HubError::internal(trust::fault_text(folder.error())));
    support::UniqueFd source(::open((root / member).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source.is_open()) return fail(internal_errno(errno));
    support::UniqueFd target(
        ::openat(folder->get(), member.filename().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target.is_open()) return fail(internal_errno(errno));
    if (auto copied = support::copy_file(source.get(), target.get(), umask); !copied) {
      return fail(HubError::internal(copied.error()));
    }
    if (::close(target.release()) != 0) return fail(internal_errno(errno));
  }
  return {};
}

// Where the library lies: the folder it lies in, as the journal holds it open, and the names in it.
struct Place {
  int fd;
  fs::path path;         // reaches the very folder that is open
  fs::path shown;        // the folder as the user knows it
  std::string name;      // the destination's
  std::string incoming;  // the new library while it is staged
  std::string previous;  // the old library while the new one takes its place
  std::string removing;  // the old library once it is on its way out

  explicit Place(const Work& work)
      : fd(work.folders.front().get()),
        path(platform::path_of_open(fd)),
        shown(names::parent_of(work.entry.destination)),
        name(support::normal_form(work.entry.destination).filename()),
        incoming(names::factory_incoming(work.entry.tag)),
        previous(names::factory_previous(work.entry.tag)),
        removing(names::factory_removing(work.entry.tag)) {}

  // The old library's name and its private names, for settling it.
  detail::Touched previous_library(const fs::path& destination) const {
    return {fd, name, previous, removing, destination};
  }
};

// The way to the destination, and the destination itself where it exists, must be plain folders
// of the user or root that no other account can change. Answers the destination, open, when it
// exists; places that are missing or cannot be looked at pass, as nothing is written there yet.
Result<std::optional<support::UniqueFd>> open_destination(const fs::path& destination) {
  auto parent = trust::open_folder(names::parent_of(destination), trust::MissingFolders::fail, trust::Links::refuse);
  if (!parent) {
    if (auto refused = refusal(parent.error())) return fail(std::move(*refused));
    return std::optional<support::UniqueFd>();
  }
  auto library =
      trust::open_below(parent->get(), support::normal_form(destination).filename(), trust::MissingFolders::fail);
  if (!library && library.error() == trust::kOtherAccount) {
    return fail(detail::held_by_another_account(destination, trust::kChooseContentFolder));
  }
  if (!library) {
    if (auto refused = refusal(trust::WalkFault{library.error(), destination})) return fail(std::move(*refused));
    return std::optional<support::UniqueFd>();
  }
  return std::optional<support::UniqueFd>(std::move(*library));
}

// Every file of the library now at the destination is one the record names.
Result<void> check_existing(const support::UniqueFd& library, const fs::path& destination, const Claimed& claimed) {
  const fs::path listed = platform::path_of_open(library.get());
  std::vector<fs::path> existing;
  HUB_TRY_VOID(ordinary_files(listed, listed, 0, existing));
  if (const fs::path* unclaimed = first_unclaimed(destination, existing, claimed)) {
    return fail(untrusted(
        fmt::format("The factory folder contains files the Hub did not install. They were left untouched; choose an "
                    "empty content location. {} is one of them. To go on, move them out of {}, or {}.",
                    path_text(destination / *unclaimed), path_text(destination), trust::kChooseContentFolder)));
  }
  return {};
}

int rename_in(const Place& place, const std::string& from, const std::string& to) {
  return trust::rename_no_replace(place.fd, from, place.fd, to);
}

// Every check that needs no writing: the way to the destination, the marker, the members' names
// and the library now at the destination. Answers the members.
Result<std::vector<fs::path>> checked_members(const fs::path& root, const fs::path& destination,
                                              const Claimed& claimed) {
  const auto existing = HUB_TRY(open_destination(destination));
  struct stat st {};
  if (::stat((root / kMarker).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(untrusted("The Merlox factory marker is missing."));
  }
  std::vector<fs::path> members;
  HUB_TRY_VOID(ordinary_files(root, root, 0, members));
  for (const auto& member : members) {
    if (!checked_relative(member)) return fail(untrusted("Invalid factory filename."));
  }
  if (existing) HUB_TRY_VOID(check_existing(*existing, destination, claimed));
  return members;
}

// The new library, assembled beside the destination and compared with the package.
struct Staged {
  std::vector<fs::path> listed;  // its files, sidecars included
};

// What failed, as the answers of staging and the swap say it.
constexpr std::string_view kNotAside = "the earlier factory library could not be set aside";
constexpr std::string_view kNotInPlace = "the new factory library could not take its place";

// The answer when a step of staging or the swap at `at` failed with `err`, a fault of the system
// rather than a name someone took: `what` failed, and `left` says what the undo left as it was.
HubError step_failed(std::string_view what, const fs::path& at, int err,
                     std::string_view left = "Nothing was changed.") {
  return HubError::internal(fmt::format("{} at {}: {}. {} To go on, try again, or {}.", what, path_text(at),
                                        std::strerror(err), left, trust::kChooseContentFolder));
}

Result<Staged> stage(const fs::path& root, const std::vector<fs::path>& members, const Place& place,
                     const StepsForTesting& steps) {
  // Made here, exclusively: a name that is taken already is never used.
  if (::mkdirat(place.fd, place.incoming.c_str(), support::kFolderMode) != 0) {
    const int err = errno;
    if (err == EEXIST) {
      return fail(detail::name_taken(place.fd, place.incoming, place.shown / place.incoming,
                                     "the new factory library could not be made there", trust::kChooseContentFolder));
    }
    return fail(step_failed("the new factory library could not be made", place.shown / place.incoming, err));
  }
  auto incoming = trust::open_below(place.fd, place.incoming, trust::MissingFolders::fail);
  if (!incoming) return fail(HubError::internal(trust::fault_text(incoming.error())));
  HUB_TRY_VOID(copy_members(root, incoming->get(), members));
  if (steps.after_copy) steps.after_copy(place.path / place.incoming);
  Staged staged;
  staged.listed = HUB_TRY(copy_test(platform::path_of_open(incoming->get()), members));
  return staged;
}

// The answer of an update whose new library could not take the destination's name (the rename
// failed with `err`) and whose old library could not go back there either (`restored` says why).
// When something took the name meanwhile, the new library, the install's own, has gone, and the
// answer says what holds the name and whose it is, and where the old library waits, named by the
// journal, until the name is free. Otherwise both copies stay beside the name, the journal stays,
// and the next install puts the old library back before anything else.
HubError stranded(const Place& place, const fs::path& destination, int err, const Completion& restored) {
  const fs::path previous = place.shown / place.previous;
  const fs::path incoming = place.shown / place.incoming;
  if (!restored.kept.empty()) {
    const detail::NameHolder taker = detail::name_holder(place.fd, place.name);
    return HubError::make(
        taker.kind(),
        fmt::format("{} was taken by {} while this install ran, so the new factory library was not installed, and "
                    "the earlier one is kept at {}. To go on, {}: the Hub then puts the earlier library back at its "
                    "next start, install or uninstall. Or {}.",
                    path_text(destination), taker.what, path_text(previous), taker.clear, trust::kChooseContentFolder));
  }
  return HubError::internal(fmt::format(
      "{} at {} ({}), nor could the earlier one go back ({}), so the earlier library is kept at {} and the new one at "
      "{}. To go on, try again, as the Hub puts the earlier one back first, or {}.",
      kNotInPlace, path_text(destination), std::strerror(err),
      restored.error != 0 ? std::strerror(restored.error) : restored.waits_for.value_or(""), path_text(previous),
      path_text(incoming), trust::kChooseContentFolder));
}

// The old library (when there is one) aside, the new one, staged and checked, into its place.
// Answers whether an old library was replaced.
Result<bool> swap_in(const Place& place, const fs::path& destination, Journal& journal) {
  // Read before anything moves; nothing changes the staged library from here on.
  const auto library = identity_at(place.fd, place.incoming);
  if (!library) return fail(step_failed(kNotInPlace, destination, library.error()));
  struct stat st {};
  const bool replacing = ::fstatat(place.fd, place.name.c_str(), &st, 0) == 0;
  if (replacing) {
    // Another account's folder at the name is never moved, whatever rights the Hub runs with.
    if (trust::another_accounts(place.fd, place.name)) {
      return fail(detail::held_by_another_account(destination, trust::kChooseContentFolder));
    }
    if (const int err = rename_in(place, place.name, place.previous); err != 0) {
      if (err == EEXIST) {
        return fail(detail::name_taken(place.fd, place.previous, place.shown / place.previous, kNotAside,
                                       trust::kChooseContentFolder));
      }
      return fail(step_failed(kNotAside, destination, err));
    }
  }
  HUB_TRY_VOID(journal.reaching(0, *library));
  if (const int err = rename_in(place, place.incoming, place.name); err != 0) {
    if (!replacing && err == EEXIST) {
      return fail(detail::name_taken(place.fd, place.name, destination, kNotInPlace, trust::kChooseContentFolder,
                                     detail::Taken::target));
    }
    if (!replacing) return fail(step_failed(kNotInPlace, destination, err));
    // The old library goes back now, by the undo every failed install runs, so that the answer
    // can say where it is when it cannot.
    const Completion restored = undo_factory(journal.work());
    if (restored.done() && restored.kept.empty()) {
      return fail(step_failed(kNotInPlace, destination, err, "The earlier one is back, and nothing was changed."));
    }
    return fail(stranded(place, destination, err, restored));
  }
  return replacing;
}

Result<Placed> place(const fs::path& root, const fs::path& destination, const Claimed& claimed,
                     const StepsForTesting& steps, Journal& journal) {
  const std::vector<fs::path> members = HUB_TRY(checked_members(root, destination, claimed));
  auto opened = trust::open_folder(names::parent_of(destination), trust::MissingFolders::create, trust::Links::refuse);
  if (!opened) {
    if (auto refused = refusal(opened.error())) return fail(std::move(*refused));
    return fail(HubError::internal(trust::fault_text(opened.error().err)));
  }
  HUB_TRY_VOID(journal.begin_factory(destination, names::fresh_tag(next_workspace_id()), std::move(*opened)));
  const Place where(journal.work());
  const Staged staged = HUB_TRY(stage(root, members, where, steps));
  const bool replaced = HUB_TRY(swap_in(where, destination, journal));

  Placed placed;
  if (replaced) {
    // The old library may go only if it still holds nothing but what the record names.
    std::vector<fs::path> old;
    const fs::path previous = where.path / where.previous;
    placed.drop_previous = ordinary_files(previous, previous, 0, old) && all_claimed(destination, old, claimed);
  }
  placed.files.reserve(staged.listed.size());
  for (const auto& file : staged.listed) placed.files.push_back(path_text(destination / file));
  return placed;
}

}  // namespace

Result<Placed> place_factory_ForTesting(const fs::path& root, const fs::path& destination, const Claimed& claimed,
                                        const StepsForTesting& steps, Journal& journal) {
  return place(root, destination, claimed, steps, journal);
}

std::string previous_kept(const fs::path& previous) {
  return fmt::format("Previous factory folder preserved at {} because its contents changed during installation.",
                     path_text(previous));
}

}  // namespace factory

namespace {

// Removes from the earlier library set aside at `touched.aside` the files that the record the work
// began from names, and then the folders they emptied, as the uninstall of that record removes
// them; answers whether anything else stays in it (`remains`), and in `taken` what went. Another
// account's file is never counted as the record's. What it removes is decided by the journal's own
// record alone, never by what is left in the library, so a removal cut short is finished by
// running it again.
Completion remove_recorded(const Work& work, const detail::Touched& touched, bool& remains) {
  remains = true;
  auto library = trust::open_below(touched.dir, touched.aside, trust::MissingFolders::fail);
  if (!library) {
    return Completion::waiting(
        fmt::format("{} cannot be opened ({})", detail::path_text(touched.copy()), trust::fault_text(library.error())),
        library.error());
  }
  const auto own = support::path_components(work.entry.destination);
  std::vector<fs::path> emptied;
  size_t removed = 0;
  if (work.entry.before) {
    for (const auto& file : work.entry.before->files) {
      const auto parts = support::plain_below(own, file);
      if (!parts) continue;
      fs::path rel;
      for (const auto& part : *parts) rel /= part;
      auto folder = trust::open_below(library->get(), rel.parent_path(), trust::MissingFolders::fail);
      if (!folder || trust::another_accounts(folder->get(), rel.filename())) continue;
      if (::unlinkat(folder->get(), rel.filename().c_str(), 0) == 0) {
        ++removed;
      } else if (errno != ENOENT) {
        return Completion::waiting(
            fmt::format("{} could not be removed ({})", detail::path_text(touched.copy() / rel), std::strerror(errno)),
            errno);
      }
      for (fs::path up = rel.parent_path(); !up.empty(); up = up.parent_path()) emptied.push_back(up);
    }
  }
  // Deepest first; a folder that still holds something stays.
  std::stable_sort(emptied.begin(), emptied.end(), [](const fs::path& a, const fs::path& b) {
    return support::path_components(a).size() > support::path_components(b).size();
  });
  for (const auto& folder : emptied) {
    auto parent = trust::open_below(library->get(), folder.parent_path(), trust::MissingFolders::fail);
    if (parent) (void)::unlinkat(parent->get(), folder.filename().c_str(), AT_REMOVEDIR);
  }
  remains = ::unlinkat(touched.dir, touched.aside.c_str(), AT_REMOVEDIR) != 0;
  Completion outcome;
  if (!remains || removed > 0) outcome.taken.push_back({touched.copy(), touched.shown, remains ? removed : 0});
  return outcome;
}

// Settles the factory work, the product's record having changed `since` it began (to `now`): the
// work's own library goes, staged or placed, and the library it set aside goes where the one table
// says (see detail::fate_of). That library holds nothing but what its record names only when the
// work compared the two and found so.
Completion settle_factory(const Work& work, detail::Since since, const std::optional<Installed>& now) {
  const factory::Place place(work);
  const fs::path shown = work.entry.destination;
  // Out of the way in one step, so the old library can go back at once.
  const Completion moved = detail::move_noted_copy(place.fd, place.name, work.reached, 0, place.incoming, shown);
  if (!moved.done()) return moved;
  const detail::Holder holder = detail::holder_at(place.fd, place.name, since, [&](const struct stat& st) {
    return S_ISDIR(st.st_mode) && now && now->kind == InstallKind::content && support::same_path(now->path, shown);
  });
  const detail::AsideHolds aside =
      work.entry.drop_previous ? detail::AsideHolds::the_record : detail::AsideHolds::maybe_more;
  auto uninstall = [&](const detail::Touched& touched, bool& remains) {
    return remove_recorded(work, touched, remains);
  };
  return moved.and_then([&] {
    return detail::settle_aside(place.previous_library(shown), since, holder, aside, uninstall).and_then([&] {
      return detail::take_away(place.fd, place.incoming, place.shown / place.incoming);
    });
  });
}

}  // namespace

Completion undo_factory(const Work& work) {
  return settle_factory(work, detail::Since::unchanged, work.entry.before);
}

Completion supersede_factory(const Work& work, const std::optional<Installed>& now) {
  return settle_factory(work, detail::since_work(work.entry, now), now);
}

Completion finish_factory(const Work& work) {
  const factory::Place place(work);
  const detail::Touched previous = place.previous_library(work.entry.destination);
  Completion outcome = detail::take_away(place.fd, place.incoming, place.shown / place.incoming);
  outcome.add(detail::finish_going(previous));
  const auto st = detail::look_at(place.fd, place.previous);
  if (!st || !trust::trusted_owner(st->st_uid)) return outcome;
  if (!work.entry.drop_previous) {
    // The user changed it while the install ran: it is theirs now, said once where it is, and no
    // later work of the Hub's ever settles it.
    outcome.left.push_back({previous.copy(), factory::previous_kept(previous.copy())});
    return outcome;
  }
  outcome.add(detail::let_go(previous));
  return outcome;
}

Result<Placed> place_factory(const fs::path& root, const fs::path& destination, const Claimed& claimed,
                             Journal& journal) {
  return factory::place(root, destination, claimed, {}, journal);
}

}  // namespace hub::install
