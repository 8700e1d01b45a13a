/*
 * Builds the staging folder from the settings' download directory via trust::open_folder, creating
 * missing folders, sets it to 0700 and returns its path with an open descriptor. A process-wide
 * registry under one mutex holds the paths that ActivePartial guards register. sweep_partials_in
 * holds that mutex for its whole listing and removal, so a guard built or destroyed during a sweep
 * waits until the sweep ends.
 */
#include "staging/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "settings/settings.h"
#include "support/paths.h"
#include "support/text.h"
#include "trust/folders.h"

namespace hub::staging {
namespace {

// The comparison below is strict: a partial file exactly one hour old stays until a later sweep.
constexpr auto kStaleAfter = std::chrono::seconds(3600);

// The registry lives as long as the process. A leaked heap object keeps it usable from guards
// destroyed during static destruction.
struct Registry {
  std::mutex mutex;
  std::vector<std::filesystem::path> paths;
};

Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

// A partial file's extension is exactly "partial", letter case included.
bool is_partial_name(const std::string& name) {
  return support::name_extension(name) == "partial";
}

}  // namespace

Result<Folder> open_staging(const platform::Environment& env, std::string_view doing) {
  return open_staging(env, HUB_TRY(settings::load(env)), doing);
}

Result<Folder> open_staging(const platform::Environment& env, const settings::Settings& chosen,
                            std::string_view doing) {
  auto dir = HUB_TRY(settings::download_dir(env, chosen));
  auto opened = trust::open_folder(dir, trust::MissingFolders::create);
  if (!opened) {
    const auto& fault = opened.error();
    // A way the trust rules refuse becomes a HubError naming `doing`; any other fault becomes an
    // internal error naming the folder.
    if (auto refused = trust::refusal(fault.err, fault.at, {doing, trust::kChooseDownloadFolder})) {
      return fail(std::move(*refused));
    }
    return fail(HubError::internal(fmt::format("could not create {}: {}", dir.string(), trust::fault_text(fault.err))));
  }
  // Runs on every call, not only on creation, so a folder that already existed is set back to 0700
  // too.
  HUB_TRY_VOID(restrict(opened->get(), dir));
  return Folder{std::move(dir), std::move(*opened)};
}

Result<std::filesystem::path> staging_dir(const platform::Environment& env) {
  return HUB_TRY(open_staging(env, "download")).path;
}

Result<void> restrict(int folder, const std::filesystem::path& shown) {
  if (::fchmod(folder, 0700) != 0) {
    const int err = errno;
    return fail(HubError::internal(fmt::format("could not lock down {}: {}", shown.string(), std::strerror(err))));
  }
  return {};
}

void sweep_partials_in(const Folder& opened, std::chrono::system_clock::time_point now) {
  auto& reg = registry();
  std::scoped_lock lock(reg.mutex);

  // The listing reads a descriptor of its own, so the folder's stays usable for the removals.
  const std::filesystem::path& folder = opened.path;
  const int listing = ::openat(opened.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return;
  }
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;  // the end, or an unreadable rest of the listing
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto path = folder / name;
    // A registered path is skipped however old its file is; matching goes through same_path, not
    // plain string equality.
    if (std::any_of(reg.paths.begin(), reg.paths.end(), [&](const auto& p) { return support::same_path(p, path); }))
      continue;
    if (!is_partial_name(name)) continue;
    struct stat st {};
    // With AT_SYMLINK_NOFOLLOW a link's own modification time decides, not its target's.
    if (::fstatat(opened.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A modification time after `now`, from a clock set back or a file touched later, leaves the
    // file alone.
    if (modified > now) continue;
    if (now - modified > kStaleAfter) {
      // unlink refuses folders, which therefore stay; a symbolic link goes, never its target.
      (void)::unlinkat(opened.fd.get(), name.c_str(), 0);
    }
  }
  ::closedir(dir);
}

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // The high half picks the first digit: for 0xA7, 0xA7 >> 4 is 10 ('a') and 0xA7 & 0x0F is 7
    // ('7'), so {0xA7, 0x05} gives "a705".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

ActivePartial::ActivePartial(std::filesystem::path path) : path_(std::move(path)) {
  auto& reg = registry();
  std::scoped_lock lock(reg.mutex);
  // Two guards for one path add two entries; either guard's destructor erases every entry that
  // matches its path.
  reg.paths.push_back(path_);
}

ActivePartial::ActivePartial(ActivePartial&& other) noexcept : path_(std::move(other.path_)), owns_(other.owns_) {
  // The moved-from guard skips the registry in its destructor, so the one entry is removed only
  // when the new owner ends.
  other.owns_ = false;
}

ActivePartial::~ActivePartial() {
  if (!owns_) return;
  auto& reg = registry();
  std::scoped_lock lock(reg.mutex);
  std::erase_if(reg.paths, [&](const auto& p) { return support::same_path(p, path_); });
}

std::vector<std::filesystem::path> active_partials_for_testing() {
  auto& reg = registry();
  std::scoped_lock lock(reg.mutex);
  // Copied under the lock, so the caller gets the registry as it stood at one moment.
  return reg.paths;
}

}  // namespace hub::staging
