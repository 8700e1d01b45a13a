#include "install/content.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "install/files.h"
#include "install/journal.h"
#include "install/names.h"
#include "install/placement.h"
#include "support/file_copy.h"
#include "support/file_tree.h"
#include "support/paths.h"
#include "trust/folders.h"

namespace hub::install {

namespace fs = std::filesystem;

namespace {

using detail::path_text;
using detail::untrusted;
using trust::MissingFolders;

// The refusal of a file at `rel` below the product's folder `destination` that the Hub did not put
// there: the Hub never replaces it. `instead` is what else the user can do (see trust::Way).
HubError not_ours(const fs::path& destination, const fs::path& rel, std::string_view instead) {
  return untrusted(fmt::format(
      "{} already exists and was not put there by the Hub. Nothing was changed. To go on, move it out of {}{}.",
      path_text(destination / rel), path_text(destination), detail::or_instead(instead)));
}

// The refusal of a link at `at` (its whole path), on the way to a file of the product or at its
// name; `instead` is what else the user can do (see trust::Way).
HubError through_link(const fs::path& at, std::string_view instead) {
  return untrusted(fmt::format(
      "{} is a link, and the Hub does not install through links. Nothing was changed. To go on, remove the link{}.",
      path_text(at), detail::or_instead(instead)));
}

// The refusal for a walk that stopped at `at` (its whole path) with `err`, when it is one: a link,
// or a folder that is not trusted; `instead` is what else the user can do.
std::optional<HubError> refusal(int err, const fs::path& at, std::string_view instead) {
  if (err == ELOOP) return through_link(at, instead);
  return detail::untrusted_way(err, at, instead);
}

// The same for the walk to the product's folder `destination`: that folder itself, when it is
// another account's, is not the Hub's to fill, and only its owner can take it away.
std::optional<HubError> destination_refusal(const trust::WalkFault& fault, const fs::path& destination,
                                            std::string_view instead) {
  if (fault.err == trust::kOtherAccount && support::same_path(fault.at, destination)) {
    return detail::held_by_another_account(destination, instead, "install into it");
  }
  return refusal(fault.err, fault.at, instead);
}

// What else the user can do when the way to a product's folder is refused: the content folder is
// the one Preferences chooses; the presets folder is fixed.
std::string_view instead_of(const std::string& kind) {
  return kind == "preset_pack" ? std::string_view() : trust::kChooseContentFolder;
}

HubError could_not_install(const fs::path& rel, const std::string& why) {
  return HubError::internal(fmt::format("could not install {}: {}", path_text(rel), why));
}

// One file to place, as planned before anything is written.
struct Member {
  fs::path source;  // in the payload
  fs::path rel;     // below the destination, checked
  bool claimed;     // the Hub placed what is there now, if anything
};

// Package bookkeeping that pkgutil leaves beside the payload, at any depth; never installed.
bool package_record(const fs::path& member) {
  const auto name = support::file_name(member);
  return name == "PackageInfo" || name == "Bom";
}

std::optional<HubError> preset_pack_refusal(const std::vector<fs::path>& members) {
  for (const auto& member : members) {
    if (support::path_components(member).size() > 1) {
      return untrusted("That preset pack has folders inside it, which the plugin does not read.");
    }
    if (support::extension(member) != "json") {
      return untrusted("That preset pack contains something that is not a preset.");
    }
  }
  return std::nullopt;
}

// The first link, or folder that is not trusted, between the destination (open as `destination`)
// and the target `rel` below it, the target included, as its refusal. Folders already found to
// be plain are remembered in `plain`, so a folder of many members is opened once.
std::optional<HubError> untrusted_on_the_way(int destination, const fs::path& destination_path, const fs::path& rel,
                                             std::set<fs::path>& plain, std::string_view instead) {
  fs::path prefix;
  for (const auto& part : rel.parent_path()) {
    prefix /= part;
    if (plain.contains(prefix)) continue;
    // The shorter prefixes are plain, so a walk that fails stopped at this one's last name.
    auto opened = trust::open_below(destination, prefix, MissingFolders::fail);
    if (!opened) {
      // Nothing there means nothing further down either; a file where a folder should be fails
      // when the folder is made.
      if (opened.error() == ENOENT || opened.error() == ENOTDIR) return std::nullopt;
      if (auto refused = refusal(opened.error(), destination_path / prefix, instead)) return refused;
      return std::nullopt;
    }
    plain.insert(prefix);
  }
  auto folder = trust::open_below(destination, rel.parent_path(), MissingFolders::fail);
  struct stat st {};
  if (folder && ::fstatat(folder->get(), rel.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return through_link(destination_path / rel, instead);
  }
  return std::nullopt;
}

// What the plan found: the members to write, and the product's folder it walked to and checked,
// held open for the writing (not open when that folder is not there yet).
struct Plan {
  std::vector<Member> members;
  support::UniqueFd destination;
};

// Every check that needs no writing, in member order, so that a refused package changes
// nothing on disk.
Result<Plan> plan(const fs::path& root, const fs::path& destination, const std::string& kind, const Claimed& claimed) {
  std::vector<fs::path> listed;
  payload_files(root, root, 0, listed);
  std::erase_if(listed, package_record);
  if (listed.empty()) return fail(untrusted("That download is empty."));
  if (kind == "preset_pack") {
    if (auto refusal = preset_pack_refusal(listed)) return fail(std::move(*refusal));
  }
  // The way to the product's folder: the user's own links are followed, another account's folder
  // or link refuses the install. A folder not made yet is made by the placement.
  auto walked = trust::open_folder(destination, MissingFolders::fail);
  if (!walked) {
    if (auto refused = destination_refusal(walked.error(), destination, instead_of(kind))) {
      return fail(std::move(*refused));
    }
  }
  Plan planned;
  std::vector<Member>& members = planned.members;
  members.reserve(listed.size());
  std::set<fs::path> plain;
  for (const auto& member : listed) {
    auto rel = checked_relative(member);
    if (!rel) return fail(untrusted("That download contains a file with an unusable name."));
    const fs::path target = destination / *rel;
    const bool is_claimed = claimed.contains(support::normal_form(target));
    if (trust::another_accounts(target)) return fail(detail::held_by_another_account(target, instead_of(kind)));
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && !is_claimed) return fail(not_ours(destination, *rel, instead_of(kind)));
    if (walked) {
      if (auto refused = untrusted_on_the_way(walked->get(), destination, *rel, plain, instead_of(kind)))
        return fail(std::move(*refused));
    }
    members.push_back({root / member, std::move(*rel), is_claimed});
  }
  if (walked) planned.destination = std::move(*walked);
  return planned;
}

// Writes the members one by one, through the product's folder that the journal holds: each new
// file is made beside its target under a private name and renamed into place, and a file it
// replaces is kept aside under another private name until the work is finished. Both private
// names carry the journal's tag and the member's number, so the journal alone says how to undo
// or finish what was written.
class Writer {
 public:
  Writer(const fs::path& destination, std::string_view instead, Journal& journal)
      : destination_(destination), instead_(instead), journal_(journal) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Result<void> place(const Member& member, size_t index) {
    const fs::path folder = member.rel.parent_path();
    const std::string name = member.rel.filename();
    HUB_TRY_VOID(enter(folder));

    support::UniqueFd source(::open(member.source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source.is_open()) return fail(could_not_install(member.rel, std::strerror(errno)));
    const std::string incoming = names::content_incoming(journal_.tag(), index);
    // Created exclusively and never through a link: a name taken already is never written
    // through or taken away.
    support::UniqueFd copy(
        ::openat(folder_.get(), incoming.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!copy.is_open()) {
      if (errno == EEXIST) {
        return fail(detail::name_taken(folder_.get(), incoming, destination_ / folder / incoming,
                                       fmt::format("the new copy of {} could not be made", path_text(member.rel)),
                                       instead_));
      }
      return fail(could_not_install(member.rel, std::strerror(errno)));
    }
    if (auto copied = support::copy_file(source.get(), copy.get(), umask_); !copied) {
      return fail(could_not_install(member.rel, copied.error()));
    }
    if (::close(copy.release()) != 0) return fail(could_not_install(member.rel, std::strerror(errno)));
    // Read once the copy is whole and closed, as recovery reads it again at the target.
    auto made = identity_at(folder_.get(), incoming);
    if (!made) return fail(could_not_install(member.rel, std::strerror(made.error())));

    std::optional<std::string> aside;
    struct stat st {};
    if (::fstatat(folder_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // Looked at again: the disk may have changed since the plan.
      if (S_ISLNK(st.st_mode)) return fail(through_link(destination_ / member.rel, instead_));
      if (!trust::trusted_owner(st.st_uid)) {
        return fail(detail::held_by_another_account(destination_ / member.rel, instead_));
      }
      if (!member.claimed) return fail(not_ours(destination_, member.rel, instead_));
      if (!S_ISREG(st.st_mode)) {
        return fail(could_not_install(member.rel, std::strerror(S_ISDIR(st.st_mode) ? EISDIR : EEXIST)));
      }
      aside = names::content_previous(journal_.tag(), index);
      // A copy kept aside under this name is never replaced.
      if (const int err = trust::rename_no_replace(folder_.get(), name, folder_.get(), *aside); err != 0) {
        if (err == EEXIST) {
          return fail(detail::name_taken(
              folder_.get(), *aside, destination_ / folder / *aside,
              fmt::format("the earlier copy of {} could not be set aside", path_text(member.rel)), instead_));
        }
        return fail(could_not_install(member.rel, std::strerror(err)));
      }
    }
    HUB_TRY_VOID(journal_.reaching(index, *made));
    if (const int err = trust::rename_no_replace(folder_.get(), incoming, folder_.get(), name); err != 0) {
      if (err == EEXIST && trust::another_accounts(folder_.get(), name)) {
        return fail(detail::held_by_another_account(destination_ / member.rel, instead_));
      }
      if (err == EEXIST) return fail(not_ours(destination_, member.rel, instead_));
      return fail(could_not_install(member.rel, std::strerror(err)));
    }
    return {};
  }

 private:
  // Opens the member's folder, making what is missing, unless it is the one already open
  // (members come folder by folder).
  Result<void> enter(const fs::path& folder) {
    if (folder_.is_open() && folder == folder_path_) return {};
    auto opened = trust::open_below(journal_.work().folders.front().get(), folder, MissingFolders::create);
    if (!opened) {
      if (auto refused = refusal(opened.error(), destination_ / folder, instead_)) {
        return fail(std::move(*refused));
      }
      return fail(HubError::internal(
          fmt::format("could not create {}: {}", path_text(destination_ / folder), std::strerror(opened.error()))));
    }
    folder_ = std::move(*opened);
    folder_path_ = folder;
    return {};
  }

  const fs::path& destination_;
  const std::string_view instead_;
  Journal& journal_;
  support::UniqueFd folder_;
  fs::path folder_path_;
  const mode_t umask_ = support::process_umask();  // read once for every file copied
};

// Calls `visit(folder, name, index)` for each file of the work whose folder below the product's
// folder is there, last first; a folder that is not there holds nothing of the work. A folder
// that cannot be opened otherwise makes the whole work wait.
template <typename Visit>
Completion for_each_file(const Work& work, Visit&& visit) {
  const int destination = work.folders.front().get();
  support::UniqueFd folder;
  fs::path folder_path;
  Completion outcome;
  for (size_t i = work.entry.files.size(); i-- > 0;) {
    const auto rel = checked_relative(work.entry.files[i]);
    if (!rel) continue;
    if (!folder.is_open() || rel->parent_path() != folder_path) {
      folder = support::UniqueFd();
      folder_path = rel->parent_path();
      auto opened = trust::open_below(destination, folder_path, MissingFolders::fail);
      if (!opened) {
        if (opened.error() == ENOENT || opened.error() == ENOTDIR) continue;
        outcome.add(Completion::waiting(
            fmt::format("{} cannot be opened ({})", path_text(fs::path(work.entry.destination) / folder_path),
                        trust::fault_text(opened.error())),
            opened.error()));
        continue;
      }
      folder = std::move(*opened);
    }
    outcome.add(visit(folder.get(), rel->filename().string(), i));
  }
  return outcome;
}

}  // namespace

Result<install::Placed> place_content(const fs::path& root, const fs::path& destination, const std::string& kind,
                                      const Claimed& claimed, Journal& journal) {
  Plan planned = HUB_TRY(plan(root, destination, kind, claimed));
  const std::vector<Member>& members = planned.members;
  // The files go into the very folder the plan checked. One that was not there yet is made now,
  // the plan having held: the folders down to it may be the user's links (a content folder on
  // another drive, a library moved elsewhere); what lies below it is reached without following
  // any.
  if (!planned.destination.is_open()) {
    auto opened = trust::open_folder(destination, MissingFolders::create);
    if (!opened) {
      const auto& fault = opened.error();
      if (auto refused = destination_refusal(fault, destination, instead_of(kind))) return fail(std::move(*refused));
      return fail(HubError::internal(
          fmt::format("could not create {}: {}", path_text(fault.at), trust::fault_text(fault.err))));
    }
    planned.destination = std::move(*opened);
  }
  std::vector<std::string> files;
  files.reserve(members.size());
  for (const auto& member : members) files.push_back(member.rel.string());
  HUB_TRY_VOID(journal.begin_content(destination, std::move(files), std::move(planned.destination)));

  Writer writer(destination, instead_of(kind), journal);
  install::Placed placed;
  placed.files.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    HUB_TRY_VOID(writer.place(members[i], i));
    placed.files.push_back(path_text(destination / members[i].rel));
  }
  return placed;
}

namespace {

// The file that the work set aside for its `index`-th file `name`, in the open folder `folder`.
detail::Touched earlier_file(const Work& work, int folder, const std::string& name, size_t index) {
  return {folder, name, names::content_previous(work.entry.tag, index), names::content_removing(work.entry.tag, index),
          fs::path(work.entry.destination) / work.entry.files[index]};
}

// Settles the content work, the product's record having changed `since` it began (to `now`): the
// work's own copies go, and each file it set aside goes where the one table says (see
// detail::fate_of).
Completion settle_content(const Work& work, detail::Since since, const std::optional<Installed>& now) {
  const fs::path destination = work.entry.destination;
  auto files_of = [](const std::optional<Installed>& record) {
    Claimed files;
    if (record && record->kind == InstallKind::content) {
      for (const auto& file : record->files) files.insert(support::normal_form(file));
    }
    return files;
  };
  const Claimed recorded = files_of(now);
  const Claimed earlier = files_of(work.entry.before);
  return for_each_file(work, [&](int folder, const std::string& name, size_t i) {
    const fs::path shown = destination / work.entry.files[i];
    const std::string incoming = names::content_incoming(work.entry.tag, i);
    // The work's own copies go first; only then is the file they replaced settled.
    return detail::take_away(folder, incoming, shown.parent_path() / incoming)
        .and_then([&] { return detail::take_noted_copy(folder, name, work.reached, i, shown); })
        .and_then([&] {
          const detail::Holder holder = detail::holder_at(folder, name, since, [&](const struct stat& st) {
            return S_ISREG(st.st_mode) && recorded.contains(support::normal_form(shown));
          });
          // A file set aside is one the earlier record names, which its uninstall removes.
          auto uninstall = [&](const detail::Touched& touched, bool& remains) {
            remains = !earlier.contains(support::normal_form(shown));
            return remains ? Completion{} : detail::let_go(touched);
          };
          return detail::settle_aside(earlier_file(work, folder, name, i), since, holder,
                                      detail::AsideHolds::the_record, uninstall);
        });
  });
}

}  // namespace

Completion undo_content(const Work& work) {
  return settle_content(work, detail::Since::unchanged, work.entry.before);
}

Completion supersede_content(const Work& work, const std::optional<Installed>& now) {
  return settle_content(work, detail::since_work(work.entry, now), now);
}

Completion finish_content(const Work& work) {
  const fs::path destination = work.entry.destination;
  return for_each_file(work, [&](int folder, const std::string& name, size_t i) {
    const fs::path at = (destination / work.entry.files[i]).parent_path();
    const std::string incoming = names::content_incoming(work.entry.tag, i);
    Completion outcome = detail::take_away(folder, incoming, at / incoming);
    outcome.add(detail::let_go(earlier_file(work, folder, name, i)));
    return outcome;
  });
}

}  // namespace hub::install
