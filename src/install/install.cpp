#include "install/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "install/content.h"
#include "install/files.h"
#include "install/folders.h"
#include "install/journal.h"
#include "install/placement.h"
#include "install/plugins.h"
#include "install/recovery.h"
#include "settings/settings.h"
#include "staging/staging.h"
#include "support/atomic_file.h"
#include "support/paths.h"
#include "support/text.h"
#include "verify/verify.h"

namespace hub::install {

namespace fs = std::filesystem;

InstallLock INSTALL_LOCK;

namespace {

using detail::path_text;
using detail::remove_tree;

std::atomic<uint64_t> NEXT{0};

constexpr std::string_view kFactorySlug = "merlox_factory";

// What a listing entry is, without following a link; none when it cannot be told.
enum class EntryType { folder, file, link, other };

std::optional<EntryType> entry_type(const fs::directory_entry& entry) {
  std::error_code ec;
  const auto status = entry.symlink_status(ec);
  if (ec) return std::nullopt;
  switch (status.type()) {
    case fs::file_type::directory:
      return EntryType::folder;
    case fs::file_type::regular:
      return EntryType::file;
    case fs::file_type::symlink:
      return EntryType::link;
    case fs::file_type::none:
    case fs::file_type::not_found:
    case fs::file_type::unknown:
      return std::nullopt;
    default:
      return EntryType::other;
  }
}

// Calls `visit` for each entry of `folder` in listing order; an unlistable folder gives none.
template <typename Visit>
void for_each_entry(const fs::path& folder, Visit&& visit) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    visit(*it);
  }
}

// The folder that holds every package workspace, created and restricted to the owner.
Result<fs::path> workspace_root(const platform::Environment& env) {
  auto cache = settings::cache_dir(env);
  if (!cache) return fail(HubError::internal("no package workspace directory: no home directory"));
  const fs::path root = *cache / "package-workspaces";
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(HubError::internal(fmt::format("could not create {}: {}", path_text(root), ec.message())));
  // The restriction follows links, so a link planted at the root's name would hand its target
  // out as the workspace of every install.
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(HubError::internal(fmt::format("could not create {}: {}", path_text(root), std::strerror(EEXIST))));
  }
  if (st.st_uid != ::geteuid()) {
    return fail(HubError::internal(
        fmt::format("could not create {}: {}", path_text(root), detail::fault_text(detail::kOtherAccount))));
  }
  HUB_TRY_VOID(staging::restrict(root));
  return root;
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

}  // namespace

InstallLock::Guard::Guard(InstallLock& lock) : lock_(&lock), exceptions_on_entry_(std::uncaught_exceptions()) {}

InstallLock::Guard::Guard(Guard&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)), exceptions_on_entry_(other.exceptions_on_entry_) {}

InstallLock::Guard::~Guard() {
  if (lock_ == nullptr) return;
  if (std::uncaught_exceptions() > exceptions_on_entry_) lock_->poisoned_.store(true);
  lock_->mutex_.unlock();
}

Result<InstallLock::Guard> InstallLock::acquire() {
  mutex_.lock();
  Guard guard(*this);
  if (poisoned()) return fail(HubError::poisoned_lock());
  return guard;
}

uint64_t next_workspace_id() {
  return NEXT.fetch_add(1, std::memory_order_seq_cst);
}

Result<Installed> install_product(InstallLock& lock, const Services& services, const std::string& slug,
                                  const std::string& kind, const std::string& sha256) {
  try {
    auto guard = HUB_TRY(lock.acquire());
    recover_interrupted(services);
    Journal journal(services.env, slug);
    auto installed = install(services, slug, kind, sha256, journal);
    if (!installed) {
      // A failed install has undone what it changed; there is nothing left to recover.
      journal.discard();
      return installed;
    }
    // Should recording fail, the journal stays: the next install, uninstall or start records
    // what is now on the disk, so its files never become files the Hub did not put there.
    HUB_TRY_VOID(record(services.env, *installed));
    journal.discard();
    return installed;
  } catch (const std::exception& e) {
    return fail(HubError::internal(e.what()));
  } catch (...) {
    return fail(HubError::internal("the install task failed"));
  }
}

Result<Installed> install(const Services& services, const std::string& slug, const std::string& kind,
                          const std::string& sha256, Journal& journal) {
  if (!support::is_product_slug(slug)) return fail(HubError::internal("that product cannot be installed"));
  if (!support::is_sha256_text(sha256)) return fail(HubError::internal("not a staged file"));
  const fs::path staging = HUB_TRY(staging::staging_dir(services.env));
  const fs::path package = staging / fmt::format("{}.{}", sha256, "pkg");
  std::error_code ec;
  if (!fs::is_regular_file(package, ec)) {
    return fail(HubError::internal("that download is no longer on this computer"));
  }
  if (slug == kFactorySlug && kind != "sample_library") {
    return fail(HubError::make(ErrorKind::untrusted, "Unexpected factory product kind."));
  }
  if (auto verified = verify::verify_installer(services.tools, package); !verified) {
    // Only a package the checks refused goes; one they could not judge stays for another try.
    if (verified.error().kind() == ErrorKind::untrusted) fs::remove(package, ec);
    return fail(std::move(verified).error());
  }
  const std::vector<Installed> records = HUB_TRY(manifest(services.env));
  const Claimed claimed = claimed_by(records, slug);
  const auto recorded =
      std::find_if(records.begin(), records.end(), [&](const Installed& r) { return r.product_slug == slug; });
  journal.starts_from(recorded == records.end() ? std::nullopt : std::optional<Installed>(*recorded));
  const fs::path root = HUB_TRY(workspace_root(services.env));
  const fs::path workspace = root / fmt::format("open-{}-{}", static_cast<uint32_t>(::getpid()), next_workspace_id());
  // The workspace goes whatever happens inside, an exception included.
  struct RemoveWorkspace {
    const fs::path& path;
    ~RemoveWorkspace() { remove_tree(path); }
  } remove_workspace{workspace};
  // Made here, exclusively and for this user alone; the expansion goes to a name inside it, so
  // the tool writes into nothing that anyone else made.
  remove_tree(workspace);
  if (::mkdir(workspace.c_str(), 0700) != 0) {
    return fail(HubError::internal(fmt::format("could not create {}: {}", path_text(workspace), std::strerror(errno))));
  }
  return install_from(services, package, workspace / "expanded", slug, kind, claimed, journal);
}

Result<Installed> install_from(const Services& services, const fs::path& package, const fs::path& workspace,
                               const std::string& slug, const std::string& kind, const Claimed& claimed,
                               Journal& journal) {
  remove_tree(workspace);
  auto expanded =
      verify::run_program({services.tools.pkgutil, {"--expand-full", package.string(), workspace.string()}});
  if (!expanded) return fail(HubError::internal(fmt::format("could not run pkgutil: {}", expanded.error())));
  if (!expanded->success) {
    return fail(HubError::make(ErrorKind::untrusted, "That download could not be opened. It has been left alone."));
  }
  const std::string version = package_version(read_text(workspace / "PackageInfo"));

  std::vector<fs::path> bundles;
  collect_bundles(workspace, 0, bundles);
  if (!bundles.empty()) return install_plugin(services, bundles, slug, version, journal);

  fs::path destination;
  if (kind == "expansion" || kind == "sample_library") {
    destination = HUB_TRY(settings::content_dir(services.env)) / slug;
  } else if (kind == "preset_pack") {
    const auto home = services.env.get("HOME");
    if (!home || home->empty()) return fail(HubError::internal("no home directory"));
    destination = fs::path(*home) / "Library" / "Application Support" / "KAVRO Labs" / "Synth" / "Presets";
  } else {
    return fail(HubError::internal(fmt::format("nothing is installable for a {}", kind)));
  }
  std::error_code ec;
  const fs::path payload = workspace / "Payload";
  const fs::path root = fs::is_directory(payload, ec) ? payload : workspace;
  Placed placed = HUB_TRY(slug == kFactorySlug ? place_factory(root, destination, claimed, journal)
                                               : place_content(root, destination, kind, claimed, journal));
  Installed record{slug, InstallKind::content, {}, placed.files, version, path_text(destination)};
  return settle(journal, std::move(placed), std::move(record));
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

void collect_bundles(const fs::path& folder, int depth, std::vector<fs::path>& out) {
  if (depth == 7) return;
  for_each_entry(folder, [&](const fs::directory_entry& entry) {
    if (entry_type(entry) != EntryType::folder) return;
    const auto ext = support::extension(entry.path());
    if (ext == "component" || ext == "vst3") {
      out.push_back(entry.path());
    } else {
      collect_bundles(entry.path(), depth + 1, out);
    }
  });
}

void payload_files(const fs::path& root, const fs::path& folder, int depth, std::vector<fs::path>& out) {
  if (depth > 8) return;
  for_each_entry(folder, [&](const fs::directory_entry& entry) {
    const auto type = entry_type(entry);
    if (type == EntryType::file) {
      out.push_back(entry.path().lexically_relative(root));
    } else if (type == EntryType::folder) {
      payload_files(root, entry.path(), depth + 1, out);
    }
  });
}

std::optional<fs::path> checked_relative(const fs::path& path) {
  fs::path out;
  for (const auto& part : support::path_components(path)) {
    if (part == "/" || part == "." || part == "..") return std::nullopt;
    if (!support::is_valid_utf8(part) || part.starts_with('.') || part.find('\\') != std::string::npos) {
      return std::nullopt;
    }
    out /= part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace hub::install
