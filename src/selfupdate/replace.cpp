#include "selfupdate/replace.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>

#include "support/unique_fd.h"

namespace hub::selfupdate {

namespace {

using support::UniqueFd;

std::atomic<uint64_t> next_workspace{0};

constexpr std::string_view kMarkerPurpose =
    "This folder is the installed KAVRO Hub. Its updates replace the whole folder.";
constexpr size_t kMaxMarkerBytes = 4096;

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

bool is_regular(const std::filesystem::path& path, struct stat* out = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (out != nullptr) *out = st;
  return true;
}

// Pushes everything written to the file system of `folder` to the disk; best effort.
void flush_file_system(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

void flush_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string TreeMarker::text() const {
  return fmt::format("{}\nversion: {}\nplatform: {}\n", kMarkerPurpose, version, platform);
}

tl::expected<TreeMarker, std::string> TreeMarker::parse(std::string_view text) {
  struct Field {
    std::string_view key;
    std::string_view name;
    std::optional<std::string> value;
  };
  Field fields[] = {{"version: ", "version", std::nullopt}, {"platform: ", "platform", std::nullopt}};
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    for (auto& field : fields) {
      if (!line.starts_with(field.key)) continue;
      if (field.value) return tl::unexpected(fmt::format("the marker names its {} twice", field.name));
      field.value = std::string(line.substr(field.key.size()));
    }
  }
  for (const auto& field : fields) {
    if (!field.value || field.value->empty()) return tl::unexpected(fmt::format("the marker names no {}", field.name));
  }
  return TreeMarker{std::move(*fields[0].value), std::move(*fields[1].value)};
}

tl::expected<TreeMarker, std::string> read_tree_marker(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kTreeMarker;
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file.is_open() || ::fstat(file.get(), &st) != 0) {
    return tl::unexpected(fmt::format("could not read the marker: {}", errno_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) return tl::unexpected(std::string("the marker is not a file"));
  std::string text(kMaxMarkerBytes + 1, '\0');
  size_t length = 0;
  while (length < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + length, text.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(fmt::format("could not read the marker: {}", errno_text(errno)));
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  if (length > kMaxMarkerBytes) {
    return tl::unexpected(fmt::format("the marker is larger than {} bytes", kMaxMarkerBytes));
  }
  text.resize(length);
  return TreeMarker::parse(text);
}

InstalledTree InstalledTree::of_executable(const std::filesystem::path& path) {
  return InstalledTree{path.parent_path(), path.filename().string()};
}

bool InstalledTree::holds_application(const std::filesystem::path& folder) const {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  struct stat exe {};
  return is_regular(folder / kTreeMarker) && is_regular(folder / executable, &exe) && (exe.st_mode & 0111) != 0;
}

tl::expected<Workspace, std::string> Workspace::create(const InstalledTree& tree) {
  const std::filesystem::path parent = tree.root.parent_path();
  const std::string base = fmt::format(".{}.update-{}-", tree.root.filename().string(), ::getpid());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path path = parent / (base + std::to_string(next_workspace.fetch_add(1)));
    // mkdir never follows a link at the new name: a planted link makes it fail with EEXIST.
    if (::mkdir(path.c_str(), 0700) == 0) return Workspace(path);
    if (errno != EEXIST) {
      return tl::unexpected(
          fmt::format("could not prepare the update beside the installed application: {}", errno_text(errno)));
    }
  }
  return tl::unexpected(std::string("could not prepare the update beside the installed application: no free name"));
}

Workspace::~Workspace() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Workspace::Workspace(Workspace&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

tl::expected<void, std::string> Workspace::make_new_tree(const InstalledTree& tree) const {
  struct stat st {};
  if (::stat(tree.root.c_str(), &st) != 0) {
    return tl::unexpected(fmt::format("could not read the installed application: {}", errno_text(errno)));
  }
  const mode_t mode = st.st_mode & 0755;
  if (::mkdir(new_tree().c_str(), 0700) != 0 || ::chmod(new_tree().c_str(), mode) != 0) {
    return tl::unexpected(fmt::format("could not prepare the update: {}", errno_text(errno)));
  }
  return {};
}

tl::expected<void, std::string> swap_in(const InstalledTree& tree, const Workspace& workspace) {
  flush_file_system(workspace.path());
  const std::filesystem::path parent = tree.root.parent_path();
  if (::renameat2(AT_FDCWD, workspace.new_tree().c_str(), AT_FDCWD, tree.root.c_str(), RENAME_EXCHANGE) == 0) {
    flush_folder(parent);
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return tl::unexpected(fmt::format("could not replace the installed application: {}", errno_text(errno)));
  }
  // No atomic exchange on this file system: move the old tree aside, then the new one in, and
  // put the old one back when the second step fails.
  const std::filesystem::path old_tree = workspace.path() / "old";
  if (::rename(tree.root.c_str(), old_tree.c_str()) != 0) {
    return tl::unexpected(fmt::format("could not replace the installed application: {}", errno_text(errno)));
  }
  if (::rename(workspace.new_tree().c_str(), tree.root.c_str()) != 0) {
    const int error = errno;
    ::rename(old_tree.c_str(), tree.root.c_str());
    return tl::unexpected(fmt::format("could not replace the installed application: {}", errno_text(error)));
  }
  flush_folder(parent);
  return {};
}

}  // namespace hub::selfupdate
