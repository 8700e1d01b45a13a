#include "install/install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "install/content.h"
#include "install/factory.h"
#include "install/files.h"
#include "install/mounts.h"
#include "install/names.h"
#include "install/placement.h"
#include "install/plugins.h"
#include "install/recovery.h"
#include "platform/open_files.h"
#include "settings/settings.h"
#include "staging/staging.h"
#include "support/atomic_file.h"
#include "support/file_tree.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/text.h"
#include "trust/folders.h"

namespace hub::install {

namespace fs = std::filesystem;

namespace {

using detail::path_text;

using names::kFactorySlug;

HubError no_longer_here() {
  return HubError::internal("that download is no longer on this computer");
}

// The folder that holds every package workspace, created, checked as every folder the Hub writes
// in and restricted to the owner. `held` is the cache folder as this install opened it already,
// when it was there and trusted; otherwise it is reached (and made) here.
Result<support::UniqueFd> workspace_root(const platform::Environment& env, const support::UniqueFd& held) {
  auto cache = settings::cache_dir(env);
  if (!cache) return fail(HubError::internal("no package workspace directory: no home directory"));
  const fs::path root = *cache / names::kWorkspaceRoot;
  auto failed = [&](int err) {
    return fail(HubError::internal(fmt::format("could not create {}: {}", path_text(root), trust::fault_text(err))));
  };
  support::UniqueFd reached;
  if (!held.is_open()) {
    auto holder = trust::open_folder(*cache, trust::MissingFolders::create);
    if (!holder) {
      if (auto refused = detail::untrusted_way(holder.error())) return fail(std::move(*refused));
      return failed(holder.error().err);
    }
    reached = std::move(*holder);
  }
  const int holder = held.is_open() ? held.get() : reached.get();
  // A link at the root's own name is never followed: it would hand its target out as the
  // workspace of every install.
  auto opened = trust::open_below(holder, root.filename(), trust::MissingFolders::create);
  if (!opened) {
    if (auto refused = detail::untrusted_way(opened.error(), root)) return fail(std::move(*refused));
    return failed(opened.error() == ELOOP ? EEXIST : opened.error());
  }
  HUB_TRY_VOID(staging::restrict(opened->get(), root));
  return std::move(*opened);
}

Claimed claimed_by(const std::vector<Installed>& records, const std::string& slug) {
  Claimed claimed;
  for (const auto& record : records) {
    if (record.product_slug != slug) continue;
    for (const auto& file : record.files) claimed.insert(support::normal_form(file));
  }
  return claimed;
}

std::string read_text(const fs::path& path) {
  auto bytes = support::read_file(path);
  if (!bytes || !support::is_valid_utf8(*bytes)) return {};
  return std::move(*bytes);
}

// The staged package `name` in the staging folder, held open: the file the checks judge is the
// file that is expanded, whatever is put at its name meanwhile. Only a regular file of the user's
// or root's is taken, never through a link.
Result<support::UniqueFd> hold_package(const staging::Folder& staging, const std::string& name) {
  support::UniqueFd file(
      ::openat(staging.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!file.is_open() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(no_longer_here());
  if (!trust::trusted_owner(st.st_uid)) {
    return fail(*trust::refusal(trust::kOtherAccount, staging.path / name, {"install", trust::kChooseDownloadFolder}));
  }
  return file;
}

// A slug that names no product, or a text that names no staged file, refused before anything is
// looked at or made.
Result<void> check_arguments(const std::string& slug, const std::string& sha256) {
  if (!support::is_product_slug(slug)) return fail(HubError::internal("that product cannot be installed"));
  if (!support::is_sha256_text(sha256)) return fail(HubError::internal("not a staged file"));
  return {};
}

// A failed install's answer, with a sentence for each copy its undo had to leave aside, unless the
// answer names it already; with such copies, the answer no longer says that nothing was changed.
HubError with_kept(HubError error, const Completion& undone) {
  std::string message = error.message();
  if (!undone.kept.empty()) {
    constexpr std::string_view kNothingChanged = " Nothing was changed.";
    if (const size_t at = message.find(kNothingChanged); at != std::string::npos)
      message.erase(at, kNothingChanged.size());
  }
  for (const auto& kept : undone.kept) {
    if (message.find(path_text(kept.copy)) != std::string::npos) continue;
    if (!message.empty() && message.back() != '.') message += '.';
    message += " " + kept.said;
  }
  if (message == error.message()) return error;
  return HubError::make(error.kind(), std::move(message));
}

// The answer of an install whose files are in place but whose record could not be written (the
// record's lock held too long by another Hub of the user's, a failed write). Its journal says
// "placed", so the next start, install or uninstall records those files: undoing the install here
// instead would take away a complete, checked install for want of one line in the record, and an
// undo can itself have to leave copies aside. The answer never says that nothing was changed.
HubError not_recorded_yet(const HubError& error) {
  constexpr std::string_view kRecordUnchanged = ", so it was not changed.";
  constexpr std::string_view kRecordedLater =
      "are in place but not recorded yet; the Hub records them at its next start, install or uninstall.";
  std::string message = error.message();
  if (const size_t at = message.find(kRecordUnchanged); at != std::string::npos) {
    message.replace(at, kRecordUnchanged.size(), fmt::format(", so the files of this install {}", kRecordedLater));
  } else {
    if (!message.empty() && message.back() != '.') message += '.';
    message += fmt::format(" The files of this install {}", kRecordedLater);
  }
  return HubError::make(error.kind(), std::move(message));
}

}  // namespace

Result<Installed> install_product(InstallLock& lock, const Services& services, const std::string& slug,
                                  const std::string& kind, const std::string& sha256) {
  try {
    auto guard = HUB_TRY(lock.acquire());
    HUB_TRY_VOID(check_arguments(slug, sha256));
    // The records and journals are trusted only in a data folder no one else can change.
    const settings::DataFolder data = HUB_TRY(settings::open_data_dir(services.env, trust::MissingFolders::create));
    // The cache folder is opened once: its stale workspaces are cleared, and this install's own is
    // made in it.
    const support::UniqueFd cache = open_cache(services.env);
    recover_interrupted(services, data, cache);
    const ProductLock product = HUB_TRY(ProductLock::take(data, slug));
    Journal journal(data, slug);
    // Says what the undo or finish came to, and ends the journal as that outcome says.
    auto settled = [&](const Completion& outcome, std::string_view what) {
      log_kept(outcome);
      journal.end(outcome.journal_end());
      if (!outcome.done()) {
        support::log_hub(
            fmt::format("An install of {} {}, and not all of it could be: {}. It will be tried again at "
                        "the next start, install or uninstall.",
                        support::lossy_utf8(slug), what, *outcome.waits_for));
      }
    };
    auto installed = install(services, data, cache, slug, kind, sha256, journal);
    if (!installed) {
      if (!journal.begun()) return installed;
      const Completion undone = undo(journal.work());
      settled(undone, "failed and was undone");
      return fail(with_kept(std::move(installed).error(), undone));
    }
    // Should recording fail, the journal stays: the next install, uninstall or start records
    // what is now on the disk, so its files never become files the Hub did not put there.
    if (auto recorded = record(data, *installed); !recorded) return fail(not_recorded_yet(recorded.error()));
    settled(finish(journal.work()), "was recorded and finished");
    return installed;
  } catch (const std::exception& e) {
    return fail(HubError::internal(e.what()));
  } catch (...) {
    return fail(HubError::internal("the install task failed"));
  }
}

Result<Installed> install(const Services& services, const settings::DataFolder& data, const support::UniqueFd& cache,
                          const std::string& slug, const std::string& kind, const std::string& sha256,
                          Journal& journal) {
  HUB_TRY_VOID(check_arguments(slug, sha256));
  // The user's choices are read once, from the data folder this install holds open: every folder
  // below (the download folder, the content or plug-in folder) is the one they name, however often
  // it is asked for, and settings.json is not looked up by its path again.
  const settings::Settings chosen = HUB_TRY(settings::load(data));
  const staging::Folder staging = HUB_TRY(staging::open_staging(services.env, chosen, "install"));
  const std::string name = fmt::format("{}.{}", sha256, "pkg");
  const support::UniqueFd package = HUB_TRY(hold_package(staging, name));
  if (slug == kFactorySlug && kind != "sample_library") {
    return fail(HubError::make(ErrorKind::untrusted, "Unexpected factory product kind."));
  }
  const verify::HeldFile held{package.get(), platform::path_of_open(package.get())};
  if (auto verified = verify::verify_installer(services.tools, held); !verified) {
    // Only a package the checks refused goes; one they could not judge stays for another try.
    if (verified.error().kind() == ErrorKind::untrusted) {
      (void)support::remove_if_still_named(staging.fd.get(), name, package.get());
    }
    return fail(std::move(verified).error());
  }
  const std::vector<Installed> records = HUB_TRY(manifest(data));
  const Claimed claimed = claimed_by(records, slug);
  const auto recorded =
      std::find_if(records.begin(), records.end(), [&](const Installed& r) { return r.product_slug == slug; });
  journal.starts_from(recorded == records.end() ? std::nullopt : std::optional<Installed>(*recorded));
  const support::UniqueFd root = HUB_TRY(workspace_root(services.env, cache));
  const std::string workspace_name = names::workspace(static_cast<uint32_t>(::getpid()), next_workspace_id());
  // Made here, exclusively and for this user alone; the expansion goes to a name inside it, so
  // the tool writes into nothing that anyone else made. It goes whatever happens inside, an
  // exception included.
  (void)support::remove_tree_at(root.get(), workspace_name.c_str());
  if (::mkdirat(root.get(), workspace_name.c_str(), 0700) != 0) {
    return fail(HubError::internal(fmt::format("could not create {}: {}", workspace_name, std::strerror(errno))));
  }
  struct RemoveWorkspace {
    int root;
    const std::string& name;
    ~RemoveWorkspace() { (void)support::remove_tree_at(root, name.c_str()); }
  } remove_workspace{root.get(), workspace_name};
  auto opened = trust::open_below(root.get(), workspace_name, trust::MissingFolders::fail);
  if (!opened) {
    return fail(
        HubError::internal(fmt::format("could not open {}: {}", workspace_name, trust::fault_text(opened.error()))));
  }
  Workspace workspace{std::move(*opened), {}};
  workspace.path = platform::path_of_open(workspace.fd.get());
  return install_from(services, chosen, held, workspace, slug, kind, claimed, journal);
}

Result<Installed> install_from(const Services& services, const settings::Settings& chosen,
                               const verify::HeldFile& package, const Workspace& workspace, const std::string& slug,
                               const std::string& kind, const Claimed& claimed, Journal& journal) {
  constexpr const char* kExpanded = "expanded";
  (void)support::remove_tree_at(workspace.fd.get(), kExpanded);
  std::vector<int> inherit{workspace.fd.get()};
  if (package.fd >= 0) inherit.push_back(package.fd);
  auto expanded = verify::run_program({services.tools.pkgutil,
                                       {"--expand-full", package.path.string(), kExpanded},
                                       verify::kDefaultTimeLimit,
                                       inherit,
                                       workspace.fd.get()});
  if (!expanded) return fail(HubError::internal(fmt::format("could not run pkgutil: {}", expanded.error())));
  if (!expanded->success) {
    return fail(HubError::make(ErrorKind::untrusted, "That download could not be opened. It has been left alone."));
  }
  // Everything below is read through the workspace's descriptor, never through its name.
  const fs::path contents = workspace.path / kExpanded;
  const std::string version = package_version(read_text(contents / "PackageInfo"));

  std::vector<fs::path> bundles;
  collect_bundles(contents, 0, bundles);
  if (!bundles.empty()) return install_plugin(services, chosen, bundles, {workspace.fd.get()}, slug, version, journal);

  fs::path destination;
  std::optional<fs::path> home;  // the home folder a fixed destination is inside
  if (kind == "expansion" || kind == "sample_library") {
    destination = HUB_TRY(settings::content_dir(services.env, chosen)) / slug;
  } else if (kind == "preset_pack") {
    const auto home_value = services.env.get("HOME");
    if (!home_value || home_value->empty()) return fail(HubError::internal("no home directory"));
    home = fs::path(*home_value);
    destination = names::presets_folder(*home);
  } else {
    return fail(HubError::internal(fmt::format("nothing is installable for a {}", kind)));
  }
  // The record and the journal name the files by their paths as text: a path that is not text
  // would name some other place. The presets folder is fixed inside the home folder, so when it is
  // not text, the home folder's name is the cause, and the answer says so.
  if (!support::is_valid_utf8(destination.native())) {
    if (home) return fail(detail::home_not_text(*home, destination, "preset pack", "the presets folder"));
    return fail(detail::not_text(destination, trust::kChooseContentFolder));
  }
  std::error_code ec;
  const fs::path payload = contents / "Payload";
  const fs::path root = fs::is_directory(payload, ec) ? payload : contents;
  const Placed placed = HUB_TRY(slug == kFactorySlug ? place_factory(root, destination, claimed, journal)
                                                     : place_content(root, destination, kind, claimed, journal));
  Installed record{slug, InstallKind::content, {}, placed.files, version, path_text(destination)};
  note_mount_roots(record);
  return settle(journal, placed, std::move(record));
}

std::string package_version(std::string_view info) {
  constexpr std::string_view kUnknown = "unknown";
  const size_t element = info.find("<pkg-info");
  if (element == std::string_view::npos) return std::string(kUnknown);
  constexpr std::string_view kAttribute = " version=\"";
  const size_t attribute = info.find(kAttribute, element);
  if (attribute == std::string_view::npos) return std::string(kUnknown);
  const size_t start = attribute + kAttribute.size();
  const size_t end = info.find('"', start);
  if (end == std::string_view::npos) return std::string(kUnknown);
  const std::string_view value = support::trim_unicode(info.substr(start, end - start));
  return value.empty() ? std::string(kUnknown) : std::string(value);
}

}  // namespace hub::install
