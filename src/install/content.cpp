#include "install/content.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "install/files.h"
#include "install/folders.h"
#include "install/journal.h"
#include "support/file_copy.h"
#include "support/paths.h"

namespace hub::install {

namespace fs = std::filesystem;

namespace {

using detail::MissingFolders;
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

// The first link between the destination and its target, the target included, as a path
// relative to the destination. Folders already found to be plain are remembered in `plain`, so
// a folder of many members is looked at once.
std::optional<fs::path> link_on_the_way(const fs::path& destination, const fs::path& rel, std::set<fs::path>& plain) {
  fs::path prefix;
  for (const auto& part : rel) {
    prefix /= part;
    if (plain.contains(prefix)) continue;
    struct stat st {};
    // Nothing there means nothing further down either; a name that cannot be looked at is
    // opened without following links later, so it cannot lead the write away.
    if (::lstat((destination / prefix).c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return prefix;
    if (S_ISDIR(st.st_mode)) plain.insert(prefix);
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
  // The product's own folder is below the folder the user chose, so it is never followed either.
  struct stat own {};
  if (::lstat(destination.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
    return fail(through_link(support::file_name(destination).value_or(path_text(destination))));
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
    if (auto link = link_on_the_way(destination, *rel, plain)) return fail(through_link(*link));
    members.push_back({root / member, std::move(*rel), is_claimed});
  }
  return members;
}

// Writes the members one by one: each new file is made beside its target under a private name
// and renamed into place, and a file it replaces is kept aside under another private name until
// the whole call has succeeded. Undo puts every replaced file back and removes every new one, so
// a failed reinstall leaves the earlier version as it was.
class Writer {
 public:
  Writer(support::UniqueFd destination, fs::path destination_path, Journal* journal)
      : destination_(std::move(destination)), destination_path_(std::move(destination_path)), journal_(journal) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  ~Writer() {
    if (!committed_) undo();
  }

  // Places the `index`-th member; the private names beside it carry that number, so that
  // recovery after a crash finds them from the journal alone.
  Result<void> place(const Member& member, size_t index) {
    const fs::path folder = member.rel.parent_path();
    const std::string name = member.rel.filename();
    HUB_TRY_VOID(enter(folder));

    support::UniqueFd source(::open(member.source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source.is_open()) return fail(could_not_install(member.rel, std::strerror(errno)));
    const std::string incoming = incoming_name(pid_, index);
    support::UniqueFd copy = create_private(incoming);
    if (!copy.is_open()) return fail(could_not_install(member.rel, std::strerror(errno)));
    // The copy goes as soon as this step fails; once renamed into place it is the target.
    struct DropIncoming {
      int folder;
      const std::string& name;
      bool armed = true;
      ~DropIncoming() {
        if (armed) (void)::unlinkat(folder, name.c_str(), 0);
      }
    } drop{folder_.get(), incoming};
    if (auto copied = support::copy_file(source.get(), copy.get()); !copied) {
      return fail(could_not_install(member.rel, copied.error()));
    }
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
      aside = previous_name(pid_, index);
      (void)::unlinkat(folder_.get(), aside->c_str(), 0);  // a leftover of an earlier run of this process
      if (const int err = detail::rename_no_replace(folder_.get(), name, folder_.get(), *aside); err != 0) {
        return fail(could_not_install(member.rel, std::strerror(err)));
      }
    }
    if (journal_ != nullptr) {
      if (auto noted = journal_->reaching(index); !noted) {
        if (aside) (void)detail::rename_no_replace(folder_.get(), *aside, folder_.get(), name);
        return fail(std::move(noted).error());
      }
    }
    if (const int err = detail::rename_no_replace(folder_.get(), incoming, folder_.get(), name); err != 0) {
      // Put back only where nothing new appeared; otherwise the old file waits under its aside name.
      if (aside) (void)detail::rename_no_replace(folder_.get(), *aside, folder_.get(), name);
      if (err == EEXIST) return fail(not_ours(member.rel));
      return fail(could_not_install(member.rel, std::strerror(err)));
    }
    drop.armed = false;
    placed_.push_back({folder, name, std::move(aside)});
    return {};
  }

  // The call has succeeded: the replaced files are no longer needed.
  void commit() {
    committed_ = true;
    for (const auto& placed : placed_) {
      if (!placed.aside) continue;
      auto folder = detail::open_below(destination_.get(), placed.folder, MissingFolders::fail);
      if (folder) (void)::unlinkat(folder->get(), placed.aside->c_str(), 0);
    }
  }

 private:
  struct Placed {
    fs::path folder;  // relative to the destination
    std::string name;
    std::optional<std::string> aside;  // where the file it replaced waits
  };

  // Opens the member's folder, making what is missing, unless it is the one already open
  // (members come folder by folder).
  Result<void> enter(const fs::path& folder) {
    if (folder_.is_open() && folder == folder_path_) return {};
    auto opened = detail::open_below(destination_.get(), folder, MissingFolders::create);
    if (!opened) {
      return fail(HubError::internal(fmt::format("could not create {}: {}", path_text(destination_path_ / folder),
                                                 std::strerror(opened.error()))));
    }
    folder_ = std::move(*opened);
    folder_path_ = folder;
    return {};
  }

  // Creates a private name of this call in the open folder, exclusively and never through a
  // link. Members never start with a dot, so these never meet one; whatever has the name already
  // is a leftover of this process (recovery took away those of ended ones before the install
  // began) and is removed first.
  support::UniqueFd create_private(const std::string& name) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    support::UniqueFd fd(::openat(folder_.get(), name.c_str(), kFlags, 0600));
    if (!fd.is_open() && errno == EEXIST && ::unlinkat(folder_.get(), name.c_str(), 0) == 0) {
      fd = support::UniqueFd(::openat(folder_.get(), name.c_str(), kFlags, 0600));
    }
    return fd;
  }

  // Last placed first. Failures are ignored: the error that led here is the one to report. A
  // folder that turned into a link meanwhile is not entered, and what lies there stays.
  void undo() {
    for (auto it = placed_.rbegin(); it != placed_.rend(); ++it) {
      auto folder = detail::open_below(destination_.get(), it->folder, MissingFolders::fail);
      if (!folder) continue;
      if (it->aside) {
        (void)::renameat(folder->get(), it->aside->c_str(), folder->get(), it->name.c_str());
      } else {
        (void)::unlinkat(folder->get(), it->name.c_str(), 0);
      }
    }
    placed_.clear();
  }

  support::UniqueFd destination_;
  fs::path destination_path_;
  Journal* journal_;
  const uint32_t pid_ = journal_ != nullptr ? journal_->pid() : static_cast<uint32_t>(::getpid());
  support::UniqueFd folder_;
  fs::path folder_path_;
  std::vector<Placed> placed_;
  bool committed_ = false;
};

}  // namespace

Result<std::vector<std::string>> place_content(const fs::path& root, const fs::path& destination,
                                               const std::string& kind, const Claimed& claimed) {
  return place_content(root, destination, kind, claimed, nullptr);
}

Result<std::vector<std::string>> place_content(const fs::path& root, const fs::path& destination,
                                               const std::string& kind, const Claimed& claimed, Journal* journal) {
  const std::vector<Member> members = HUB_TRY(plan(root, destination, kind, claimed));
  if (journal != nullptr) {
    std::vector<std::string> files;
    files.reserve(members.size());
    for (const auto& member : members) files.push_back(member.rel.string());
    HUB_TRY_VOID(journal->begin_content(destination, std::move(files)));
  }

  // The folders above the destination may be links (a content folder on another drive); the
  // destination and what lies below it are reached without following any.
  auto opened = detail::open_product_folder(destination, MissingFolders::create);
  if (!opened) {
    if (opened.error() == ELOOP) return fail(through_link(support::file_name(destination).value_or("")));
    return fail(HubError::internal(fmt::format("could not create {}: {}",
                                               path_text((destination / members.front().rel).parent_path()),
                                               std::strerror(opened.error()))));
  }
  Writer writer(std::move(*opened), destination, journal);
  std::vector<std::string> written;
  written.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    HUB_TRY_VOID(writer.place(members[i], i));
    written.push_back(path_text(destination / members[i].rel));
  }
  if (journal != nullptr) HUB_TRY_VOID(journal->placed_files(written));
  writer.commit();
  return written;
}

}  // namespace hub::install
