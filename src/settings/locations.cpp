// locations.json, which tells the maker's plug-ins where content lies, and the check of a folder
// the user picked.

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "settings/save_lock.h"
#include "settings/settings.h"
#include "support/atomic_file.h"
#include "support/paths.h"
#include "support/random.h"
#include "support/text.h"
#include "support/unique_fd.h"
#include "trust/folders.h"

namespace hub::settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLocationsName = "locations.json";

// Tries of a picked folder's probe before the folder counts as not writable: only names that
// someone else took make the probe try again.
constexpr int kProbeTries = 8;

std::mutex& probe_names_lock() {
  static std::mutex lock;
  return lock;
}

std::function<std::string()>& probe_names_hook() {
  static std::function<std::string()> hook;
  return hook;
}

// A name no one can know in advance: in a folder that others may add to (one with the sticky bit)
// a name they could foresee could be taken before the probe, and the folder refused for it.
std::string fresh_probe_name() {
  {
    std::scoped_lock lock(probe_names_lock());
    if (probe_names_hook()) return probe_names_hook()();
  }
  return fmt::format(".kavro-write-test-{:016x}", support::unguessable_bits());
}

}  // namespace

void on_probe_name_ForTesting(std::function<std::string()> names) {
  std::scoped_lock lock(probe_names_lock());
  probe_names_hook() = std::move(names);
}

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
    return fail(HubError::internal(
        fmt::format("could not create {}: {}", support::path_text(shared), trust::fault_text(fault.err))));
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
  // The settings keep a folder as text: a path that is not text would be kept as some other place,
  // and everything would go there.
  if (!support::is_valid_utf8(path.native())) {
    return fail(
        HubError::make(ErrorKind::internal,
                       fmt::format("{} was not chosen, because {}. Nothing was changed. To go on, {}, or "
                                   "choose another folder.",
                                   support::path_text(path), trust::name_not_text(path), trust::kRenameThatFolder)));
  }
  // The same way and the same rule as the installs and downloads that will go through it, so that
  // a folder they would refuse is never stored; what is missing is made as the Hub makes folders.
  auto opened = trust::open_folder(path, trust::MissingFolders::create);
  if (!opened) {
    const auto& fault = opened.error();
    const std::string_view doing = location == Location::download ? "download" : "install";
    if (auto refused = trust::refusal(fault.err, fault.at, {doing, "choose another folder"})) {
      return fail(std::move(*refused));
    }
    return fail(HubError::internal(
        fmt::format("{} cannot be used: {}", support::path_text(path), trust::fault_text(fault.err))));
  }
  const int folder = opened->get();

  // Created exclusively and without following a link, so the probe never writes through a link
  // or truncates a file that someone else put there; a name someone else took is left to them.
  int err = EEXIST;
  for (int tries = 0; tries < kProbeTries && err == EEXIST; ++tries) {
    const std::string probe = fresh_probe_name();
    support::UniqueFd made(::openat(folder, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (made.is_open()) {
      // A probe that cannot be removed stays; the folder is still usable.
      (void)support::remove_if_still_named(folder, probe, made.get());
      return {};
    }
    err = errno;
  }
  return fail(HubError::internal(fmt::format("{} is not writable: {}", support::path_text(path), std::strerror(err))));
}

}  // namespace hub::settings
