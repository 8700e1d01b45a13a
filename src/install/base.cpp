/*
 * Implements the shared install pieces: the process-wide install lock, the per-product lock file,
 * the workspace counter, and the checks and walks that turn package contents into safe relative
 * paths and bundle lists. The guard poisons the install lock when it is released during stack
 * unwinding. The product lock is taken without waiting and unlinked by its destructor while still
 * held. The walks never follow links: entries are typed by symlink_status, and a folder that
 * cannot be listed, or an iteration error, silently ends that folder's listing.
 */
#include "install/base.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "install/files.h"
#include "install/lock_files.h"
#include "install/names.h"
#include "support/atomic_file.h"
#include "support/paths.h"
#include "support/text.h"

namespace hub::install {

namespace fs = std::filesystem;

InstallLock INSTALL_LOCK;

Result<std::optional<ProductLock>> ProductLock::try_take(const settings::DataFolder& data, std::string_view slug) {
  const std::string name = names::product_lock(slug);
  const std::string shown = detail::path_text(data.path / name);
  // Not waited for: an install can take minutes, and the page is better told at once that another
  // Hub of the user's works on the product.
  auto fd = HUB_TRY(take_lock_file(data.fd.get(), name, shown, std::chrono::milliseconds(0)));
  // An empty answer from take_lock_file means another holder has the lock; it is passed on as an
  // empty optional, not an error, so take can word its own message.
  if (!fd) return std::optional<ProductLock>();
  // A close-on-exec duplicate of the data folder's descriptor, owned by the lock, so the
  // destructor can unlink the name relative to that folder after the DataFolder is gone.
  support::UniqueFd folder(::fcntl(data.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!folder.is_open()) {
    return fail(HubError::internal(fmt::format("could not lock {}: {}", shown, std::strerror(errno))));
  }
  return std::optional<ProductLock>(ProductLock(std::move(folder), name, std::move(*fd)));
}

ProductLock::~ProductLock() {
  // A moved-from lock has a closed descriptor and removes nothing; the result is dropped because a
  // destructor cannot report it.
  if (fd_.is_open()) (void)support::remove_if_still_named(data_.get(), name_, fd_.get());
}

Result<ProductLock> ProductLock::take(const settings::DataFolder& data, std::string_view slug) {
  auto taken = HUB_TRY(try_take(data, slug));
  if (!taken) {
    return fail(HubError::make(ErrorKind::internal,
                               "Another KAVRO Hub of yours is installing or removing this product right now. Nothing "
                               "was changed; try again once it has finished."));
  }
  return std::move(*taken);
}

namespace {

std::atomic<uint64_t> NEXT{0};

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

}  // namespace

// The uncaught-exception count at creation lets the destructor tell unwinding that began after the
// guard was made, even when the guard itself is made inside a catch block.
InstallLock::Guard::Guard(InstallLock& lock) : lock_(&lock), exceptions_on_entry_(std::uncaught_exceptions()) {}

// The moved-from guard's pointer becomes null, so exactly one of the two unlocks the mutex.
InstallLock::Guard::Guard(Guard&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)), exceptions_on_entry_(other.exceptions_on_entry_) {}

InstallLock::Guard::~Guard() {
  if (lock_ == nullptr) return;
  // Example: made with 0 uncaught exceptions and destroyed while one unwinds, 1 > 0, so the lock
  // stays poisoned for the rest of the process.
  if (std::uncaught_exceptions() > exceptions_on_entry_) lock_->poisoned_.store(true);
  lock_->mutex_.unlock();
}

Result<InstallLock::Guard> InstallLock::acquire() {
  mutex_.lock();
  // The guard exists before the poison check so that, on failure, its destructor unlocks the
  // mutex; no exception is in flight then, so it does not poison again.
  Guard guard(*this);
  if (poisoned()) return fail(HubError::poisoned_lock());
  return guard;
}

uint64_t next_workspace_id() {
  // fetch_add returns the previous value, so the first call answers 0.
  return NEXT.fetch_add(1, std::memory_order_seq_cst);
}

std::optional<fs::path> checked_relative(const fs::path& path) {
  fs::path out;
  for (const auto& part : support::path_components(path)) {
    if (!support::is_plain_name(part)) return std::nullopt;
    // A leading "." also rules out "." and "..", so "a/../b" or "docs/.hidden" give none.
    if (!support::is_valid_utf8(part) || part.starts_with('.') || part.find('\\') != std::string::npos) {
      return std::nullopt;
    }
    out /= part;
  }
  // An empty path or one with no components leaves `out` empty and is refused.
  if (out.empty()) return std::nullopt;
  return out;
}

bool acceptable_bundle_name(std::string_view name) {
  const auto ext = support::name_extension(name);
  if (ext != "component" && ext != "vst3") return false;
  if (name.size() < 5 || name.size() > 64) return false;
  if (name.starts_with('.') || name.find("..") != std::string_view::npos) return false;
  // Only ASCII passes: each byte of a multi-byte UTF-8 character falls outside these ranges, so
  // such names are refused.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '.' || c == '_';
  });
}

void collect_bundles(const fs::path& folder, int depth, std::vector<fs::path>& out) {
  // Starting from depth 0, seven levels are listed: `folder` itself at 0 down to depth 6.
  if (depth == 7) return;
  for_each_entry(folder, [&](const fs::directory_entry& entry) {
    // Links, unreadable entries and files compare unequal to folder and are skipped; a bundle
    // folder is collected without being entered.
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
  // Starting from 0, nine levels (0 to 8) are listed, two more than collect_bundles.
  if (depth > 8) return;
  for_each_entry(folder, [&](const fs::directory_entry& entry) {
    const auto type = entry_type(entry);
    if (type == EntryType::file) {
      // lexically_relative works on the text alone, without touching the disk.
      out.push_back(entry.path().lexically_relative(root));
    } else if (type == EntryType::folder) {
      payload_files(root, entry.path(), depth + 1, out);
    }
  });
}

}  // namespace hub::install
