// locations.json, which tells the maker's plug-ins where content lies, and the check of a folder
// the user picked.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "settings/save_lock.h"
#include "settings/settings.h"
#include "support/atomic_file.h"
#include "support/text.h"
#include "trust/folders.h"

namespace hub::settings {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& path) { return support::lossy_utf8(path.native()); }

constexpr std::string_view kLocationsName = "locations.json";

// Two checks of the same folder in this process would share the probe's name.
std::mutex& probe_lock() {
  static std::mutex lock;
  return lock;
}

// An empty regular file of ours under the probe's name can only be a probe this process failed to
// remove earlier; anything else under that name belongs to someone else and is left alone.
bool is_leftover_probe(int folder, const std::string& probe) {
  struct stat st {};
  if (::fstatat(folder, probe.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size == 0;
}

int create_probe(int folder, const std::string& probe) {
  return ::openat(folder, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

Result<void> publish_locations(const platform::Environment& env) {
  const fs::path shared = HUB_TRY(shared_dir(env));
  // The reads happen under the lock too, so the last publication always names the folders of the
  // last save. They come before anything is made: settings that cannot be read publish nothing,
  // since the defaults would take the place of the folders the user chose.
  std::scoped_lock lock(detail::save_lock());
  const fs::path content = HUB_TRY(content_dir(env));
  const fs::path plugin = HUB_TRY(plugin_dir(env));

  // Another account that can change a folder on the way could have put a link there, to lead the
  // file over one of the user's own of that name: the way is walked, and the file written through
  // the folder the walk opened.
  auto opened = trust::open_folder(shared, trust::MissingFolders::create);
  if (!opened) {
    const auto& fault = opened.error();
    if (auto refused = trust::refusal(fault.err, fault.at, {"record the content locations"})) {
      return fail(std::move(*refused));
    }
    return fail(
        HubError::internal(fmt::format("could not create {}: {}", shown(shared), trust::fault_text(fault.err))));
  }
  auto written =
      support::write_atomic_at(opened->get(), std::string(kLocationsName), locations_text(content, plugin), 0600);
  if (!written) {
    return fail(HubError::internal(fmt::format("could not record the locations: {}", written.error().detail)));
  }
  return {};
}

Result<void> usable_folder(const fs::path& path, Location location) {
  if (!path.is_absolute()) return fail(HubError::internal("that folder could not be used"));
  // The same way and the same rule as the installs and downloads that will go through it, so that
  // a folder they would refuse is never stored; what is missing is made as the Hub makes folders.
  auto opened = trust::open_folder(path, trust::MissingFolders::create);
  if (!opened) {
    const auto& fault = opened.error();
    const std::string_view doing = location == Location::download ? "download" : "install";
    if (auto refused = trust::refusal(fault.err, fault.at, {doing, "choose another folder"})) {
      return fail(std::move(*refused));
    }
    return fail(HubError::internal(fmt::format("{} cannot be used: {}", shown(path), trust::fault_text(fault.err))));
  }
  const int folder = opened->get();

  // Created exclusively and without following a link, so the probe never writes through a link
  // or truncates a file that someone else put there.
  const std::string probe = fmt::format(".kavro-write-test-{}", ::getpid());
  std::scoped_lock lock(probe_lock());
  int fd = create_probe(folder, probe);
  int err = errno;
  if (fd < 0 && err == EEXIST && is_leftover_probe(folder, probe) && ::unlinkat(folder, probe.c_str(), 0) == 0) {
    fd = create_probe(folder, probe);
    err = errno;
  }
  if (fd < 0) return fail(HubError::internal(fmt::format("{} is not writable: {}", shown(path), std::strerror(err))));
  ::close(fd);
  // A probe that cannot be removed stays; the folder is still usable.
  (void)::unlinkat(folder, probe.c_str(), 0);
  return {};
}

}  // namespace hub::settings
