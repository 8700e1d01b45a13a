#include "install/content.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "install/files.h"
#include "install/folders.h"
#include "install/journal.h"
#include "install/names.h"
#include "install/placement.h"
#include "support/file_copy.h"
#include "support/file_tree.h"
#include "support/paths.h"

namespace hub::install {

namespace fs = std::filesystem;

namespace {

using detail::last_name;
using detail::MissingFolders;
using detail::other_account;
using detail::path_text;

HubError untrusted(std::string message) {
  return HubError::make(ErrorKind::untrusted, std::move(message));
}

HubError not_ours(const fs::path& rel) {
  return untrusted(
      fmt::format("{} already exists and was not put there by the Hub. Nothing was changed.", path_text(rel)));
}

HubError through_link(const fs::path& rel) {
  return untrusted(
      fmt::format("{} is a link, and the Hub does not install through links. Nothing was changed.", path_text(rel)));
}

// The refusal for a walk that stopped at `at` with `err`, when it is one: a link, or a folder of
// another account.
std::optional<HubError> refusal(int err, const fs::path& at) {
  if (err == ELOOP) return through_link(at);
  if (err == detail::kOtherAccount) return other_account(at);
  return std::nullopt;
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

// The first link, or folder of another account, between the destination and its target, the
// target included, as its refusal. Folders already found to be plain are remembered in `plain`,
// so a folder of many members is looked at once.
std::optional<HubError> untrusted_on_the_way(const fs::path& destination, const fs::path& rel,
                                             std::set<fs::path>& plain) {
  fs::path prefix;
  for (const auto& part : rel) {
    prefix /= part;
    if (plain.contains(prefix)) continue;
    struct stat st {};
    // Nothing there means nothing further down either; a name that cannot be looked at is
    // opened without following links later, so it cannot lead the write away.
    if (::lstat((destination / prefix).c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return through_link(prefix);
    if (S_ISDIR(st.st_mode)) {
      if (!detail::trusted_owner(st.st_uid)) return other_account(prefix);
      plain.insert(prefix);
    }
  }
  return std::nullopt;
}

// Every check that needs no writing, in member order, so that a refused package changes
// nothing on disk.
Result<std::vector<Member>> plan(const fs::path& root, const fs::path& destination, const std::string& kind,
                                 const Claimed& claimed) {
  std::vector<fs::path> listed;
  payload_files(root, root, 0, listed);
  std::erase_if(listed, package_record);
  if (listed.empty()) return fail(untrusted("That download is empty."));
  if (kind == "preset_pack") {
    if (auto refusal = preset_pack_refusal(listed)) return fail(std::move(*refusal));
  }
  // The way to the product's folder: the user's own links are followed, another account's folder
  // or link refuses the install. A folder not made yet is made by the placement.
  if (auto walked = detail::open_trusted(destination, MissingFolders::fail); !walked) {
    if (auto refused = refusal(walked.error().err, last_name(walked.error().at))) return fail(std::move(*refused));
  }
  std::vector<Member> members;
  members.reserve(listed.size());
  std::set<fs::path> plain;
  for (const auto& member : listed) {
    auto rel = checked_relative(member);
    if (!rel) return fail(untrusted("That download contains a file with an unusable name."));
    const fs::path target = destination / *rel;
    const bool is_claimed = claimed.contains(support::normal_form(target));
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && !is_claimed) return fail(not_ours(*rel));
    if (auto refused = untrusted_on_the_way(destination, *rel, plain)) return fail(std::move(*refused));
    members.push_back({root / member, std::move(*rel), is_claimed});
  }
  return members;
}

// Writes the members one by one: each new file is made beside its target under a private name
// and renamed into place, and a file it replaces is kept aside under another private name until
// the whole placement is settled. Undo puts every replaced file back and removes every new one
// that is still the copy it placed, so a failed reinstall leaves the earlier version as it was.
class Writer {
 public:
  Writer(support::UniqueFd destination, fs::path destination_path, Journal& journal)
      : destination_(std::move(destination)), destination_path_(std::move(destination_path)), journal_(journal) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Places the `index`-th member; the private names beside it carry the journal's tag and that
  // number, so that recovery after a crash finds them from the journal alone.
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
    if (!copy.is_open()) return fail(could_not_install(member.rel, name_in_use(incoming, errno)));
    // The copy goes as soon as this step fails; once renamed into place it is the target.
    struct DropIncoming {
      int folder;
      const std::string& name;
      bool armed = true;
      ~DropIncoming() {
        if (armed) (void)::unlinkat(folder, name.c_str(), 0);
      }
    } drop{folder_.get(), incoming};
    if (auto copied = support::copy_file(source.get(), copy.get(), umask_); !copied) {
      return fail(could_not_install(member.rel, copied.error()));
    }
    struct stat made {};
    if (::fstat(copy.get(), &made) != 0) return fail(could_not_install(member.rel, std::strerror(errno)));
    if (::close(copy.release()) != 0) return fail(could_not_install(member.rel, std::strerror(errno)));

    std::optional<std::string> aside;
    struct stat st {};
    if (::fstatat(folder_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // Looked at again: the disk may have changed since the plan.
      if (S_ISLNK(st.st_mode)) return fail(through_link(member.rel));
      if (!member.claimed) return fail(not_ours(member.rel));
      if (!S_ISREG(st.st_mode)) {
        return fail(could_not_install(member.rel, std::strerror(S_ISDIR(st.st_mode) ? EISDIR : EEXIST)));
      }
      aside = names::content_previous(journal_.tag(), index);
      // A copy kept aside under this name is never replaced.
      if (const int err = detail::rename_no_replace(folder_.get(), name, folder_.get(), *aside); err != 0) {
        return fail(could_not_install(member.rel, name_in_use(*aside, err)));
      }
    }
    if (auto noted = journal_.reaching(index, file_id(made)); !noted) {
      if (aside) (void)detail::rename_no_replace(folder_.get(), *aside, folder_.get(), name);
      return fail(std::move(noted).error());
    }
    if (const int err = detail::rename_no_replace(folder_.get(), incoming, folder_.get(), name); err != 0) {
      // Put back only where nothing new appeared; otherwise the old file waits under its aside name.
      if (aside) (void)detail::rename_no_replace(folder_.get(), *aside, folder_.get(), name);
      if (err == EEXIST) return fail(not_ours(member.rel));
      return fail(could_not_install(member.rel, std::strerror(err)));
    }
    drop.armed = false;
    placed_.push_back({folder, name, std::move(aside), file_id(made)});
    return {};
  }

  // The placement is settled: the replaced files are no longer needed.
  void commit() {
    for (const auto& placed : placed_) {
      if (!placed.aside) continue;
      auto folder = detail::open_below(destination_.get(), placed.folder, MissingFolders::fail);
      if (folder) (void)::unlinkat(folder->get(), placed.aside->c_str(), 0);
    }
    placed_.clear();
  }

  // Last placed first. Failures are ignored: the error that led here is the one to report. A
  // folder that turned into a link meanwhile is not entered, a file that is no longer the copy
  // placed is not taken away, and what lies there stays.
  void undo() {
    for (auto it = placed_.rbegin(); it != placed_.rend(); ++it) {
      auto folder = detail::open_below(destination_.get(), it->folder, MissingFolders::fail);
      if (!folder) continue;
      struct stat st {};
      if (::fstatat(folder->get(), it->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && file_id(st) == it->copy) {
        (void)::unlinkat(folder->get(), it->name.c_str(), 0);
      }
      if (it->aside) (void)detail::rename_no_replace(folder->get(), *it->aside, folder->get(), it->name);
    }
    placed_.clear();
  }

 private:
  struct Placed {
    fs::path folder;  // relative to the destination
    std::string name;
    std::optional<std::string> aside;  // where the file it replaced waits
    FileId copy;                       // the copy now at the name
  };

  static std::string name_in_use(const std::string& name, int err) {
    if (err != EEXIST) return std::strerror(err);
    return fmt::format("{} is already taken by something the Hub did not make", name);
  }

  // Opens the member's folder, making what is missing, unless it is the one already open
  // (members come folder by folder).
  Result<void> enter(const fs::path& folder) {
    if (folder_.is_open() && folder == folder_path_) return {};
    auto opened = detail::open_below(destination_.get(), folder, MissingFolders::create);
    if (!opened) {
      if (auto refused = refusal(opened.error(), folder)) return fail(std::move(*refused));
      return fail(HubError::internal(fmt::format("could not create {}: {}", path_text(destination_path_ / folder),
                                                 std::strerror(opened.error()))));
    }
    folder_ = std::move(*opened);
    folder_path_ = folder;
    return {};
  }

  support::UniqueFd destination_;
  fs::path destination_path_;
  Journal& journal_;
  support::UniqueFd folder_;
  fs::path folder_path_;
  std::vector<Placed> placed_;
  const mode_t umask_ = support::process_umask();  // read once for every file copied
};

}  // namespace

Result<install::Placed> place_content(const fs::path& root, const fs::path& destination, const std::string& kind,
                                      const Claimed& claimed, Journal& journal) {
  const std::vector<Member> members = HUB_TRY(plan(root, destination, kind, claimed));
  std::vector<std::string> files;
  files.reserve(members.size());
  for (const auto& member : members) files.push_back(member.rel.string());
  HUB_TRY_VOID(journal.begin_content(destination, std::move(files)));

  // The folders down to the destination may be the user's links (a content folder on another
  // drive, a library moved elsewhere); what lies below it is reached without following any.
  auto opened = detail::open_trusted(destination, MissingFolders::create);
  if (!opened) {
    if (auto refused = refusal(opened.error().err, last_name(opened.error().at))) return fail(std::move(*refused));
    return fail(HubError::internal(
        fmt::format("could not create {}: {}", path_text(opened.error().at), detail::fault_text(opened.error().err))));
  }
  auto writer = std::make_shared<Writer>(std::move(*opened), destination, journal);
  install::Placed placed([writer] { writer->commit(); }, [writer] { writer->undo(); });
  placed.files.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    HUB_TRY_VOID(writer->place(members[i], i));
    placed.files.push_back(path_text(destination / members[i].rel));
  }
  return placed;
}

}  // namespace hub::install
