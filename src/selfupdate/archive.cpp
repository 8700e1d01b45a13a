/*
 * Streams a gzip tar through libarchive and recreates each member under a folder opened once at
 * the start. unpack_tree checks each header in turn (member count, name shape, type, link target,
 * size budget) before TreeWriter touches the disk. TreeWriter walks from a copy of the root
 * descriptor through each folder, opened with O_NOFOLLOW, and creates the last name exclusively.
 * Regular files are written block by block with pwrite at the offsets libarchive reports, then
 * truncated to the declared size. Any failure returns at once with a phrase and leaves the members
 * written so far in place.
 */
#include "selfupdate/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/text.h"
#include "support/unique_fd.h"

namespace hub::selfupdate {

namespace {

using Unpacked = tl::expected<void, std::string>;

// Frees the reader when the unique_ptr goes, so every early return in unpack_tree releases it.
struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

using Fd = support::UniqueFd;

// The portable message for an errno value, as std::generic_category gives it.
std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Splits a member name at slashes, dropping empty and "." parts: "./a//b/" gives {"a", "b"}, and
// "." alone gives none, which unpack_tree takes as the root folder itself.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Looks at whole components only, so "a..b" passes while "a/../b" does not.
bool has_dot_dot(std::string_view path) {
  for (const auto& part : components(path)) {
    if (part == "..") return true;
  }
  return false;
}

// Archive names may hold any bytes; each goes through support::lossy_utf8 before it appears in a
// message.
std::string shown(std::string_view name) {
  return support::lossy_utf8(name);
}

// libarchive may have no error text; the message then reads "unknown error".
std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? shown(text) : std::string("unknown error");
}

// A link may only point down from its own folder: a relative target without "..". A target that
// climbs could leave the tree through another link, which no look at the text alone can see.
bool link_stays_inside(std::string_view target) {
  // An empty target is refused as well: "lib/x" passes, while "/etc" and "a/../b" do not.
  return !target.empty() && target.front() != '/' && !has_dot_dot(target);
}

// Writes members into the tree through file descriptors only: every folder on the way is opened
// from its parent without following a link, and every name is created exclusively, so neither a
// link from the archive nor one planted meanwhile can send a write elsewhere.
class TreeWriter {
 public:
  // Takes ownership of the root descriptor; every walk starts from a dup of it, so root_ itself
  // never moves down the tree.
  explicit TreeWriter(Fd root) : root_(std::move(root)) {}

  // The folder that holds the member `parts`, creating missing folders on the way.
  tl::expected<Fd, std::string> parent_of(const std::vector<std::string>& parts, std::string_view name) const {
    // A copy, so replacing `current` on the way down never closes the root that later members
    // need.
    Fd current(::dup(root_.get()));
    if (current.get() < 0)
      return tl::unexpected(fmt::format("could not unpack \"{}\": {}", shown(name), errno_text(errno)));
    // Stops before the last part: for "a/b/c" it enters a, then b, and leaves c to the caller.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      // EEXIST is let through because an earlier member may have made the folder; the openat
      // below, with O_DIRECTORY and O_NOFOLLOW, then decides whether it really is a folder.
      if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
        return tl::unexpected(fmt::format("could not unpack \"{}\": {}", shown(name), errno_text(errno)));
      }
      Fd next(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) {
        // ELOOP means a link sits at that name and ENOTDIR a file, so the member would be written
        // through something that is not a plain folder.
        if (errno == ELOOP || errno == ENOTDIR) {
          return tl::unexpected(fmt::format("the update archive writes through a link or file \"{}\"", shown(name)));
        }
        return tl::unexpected(fmt::format("could not unpack \"{}\": {}", shown(name), errno_text(errno)));
      }
      current = std::move(next);
    }
    return current;
  }

  // An existing name is accepted only when it is a real folder, not a link to one, so a folder
  // member may repeat an earlier one.
  Unpacked folder(const Fd& parent, const std::string& last, mode_t mode, std::string_view name) const {
    // Created with owner-only rights until the fchmodat below gives it the member's bits.
    if (::mkdirat(parent.get(), last.c_str(), 0700) != 0) {
      struct stat st {};
      const bool is_folder = errno == EEXIST && ::fstatat(parent.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISDIR(st.st_mode);
      if (!is_folder)
        return tl::unexpected(fmt::format("could not unpack \"{}\": {}", shown(name), errno_text(EEXIST)));
    }
    // The owner keeps every right, so the folder's own members can still be written.
    if (::fchmodat(parent.get(), last.c_str(), (mode & 0755) | 0700, 0) != 0) {
      return tl::unexpected(fmt::format("could not unpack \"{}\": {}", shown(name), errno_text(errno)));
    }
    return {};
  }

  // The target has already passed link_stays_inside; symlinkat fails when anything already has the
  // last name, so a link never replaces an earlier member.
  Unpacked link(const Fd& parent, const std::string& last, const char* target, std::string_view name) const {
    if (::symlinkat(target, parent.get(), last.c_str()) != 0) {
      return tl::unexpected(fmt::format("could not unpack \"{}\": {}", shown(name), errno_text(errno)));
    }
    return {};
  }

  tl::expected<Fd, std::string> file(const Fd& parent, const std::string& last, mode_t mode,
                                     std::string_view name) const {
    // O_EXCL with O_NOFOLLOW fails when anything, a link included, already has that name, so a
    // repeated member fails instead of overwriting the first.
    Fd fd(::openat(parent.get(), last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The mask drops set-id, sticky and group and other write bits: 04775 becomes 0755.
    if (fd.get() < 0 || ::fchmod(fd.get(), mode & 0755) != 0) {
      return tl::unexpected(fmt::format("could not unpack \"{}\": {}", shown(name), errno_text(errno)));
    }
    return fd;
  }

 private:
  Fd root_;
};

}  // namespace

tl::expected<void, std::string> unpack_tree(const std::filesystem::path& archive_path,
                                            const std::filesystem::path& folder, const UnpackLimits& limits) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  if (!in) return tl::unexpected(std::string("could not set up the archive reader"));
  // Only gzip-filtered tar is understood; any other input fails at open or at the first header.
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());

  // Opened without following a link, so the archive that was checked is the one read.
  Fd input(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (input.get() < 0) return tl::unexpected(fmt::format("could not open the archive: {}", errno_text(errno)));
  // The destination must itself be a folder, not a link to one; every member is created beneath
  // this descriptor.
  Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return tl::unexpected(fmt::format("could not unpack the archive: {}", errno_text(errno)));
  const TreeWriter writer(std::move(root));
  // Reads the already opened descriptor in blocks of 65536 bytes.
  if (archive_read_open_fd(in.get(), input.get(), 1 << 16) != ARCHIVE_OK) {
    return tl::unexpected(fmt::format("the update archive could not be read: {}", archive_text(in.get())));
  }

  uint64_t members = 0;
  uint64_t bytes = 0;
  // Built only on failure, and names the limit rather than the size reached.
  auto too_large = [&] { return fmt::format("the update archive unpacks to more than {} bytes", limits.max_bytes); };
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      return tl::unexpected(fmt::format("the update archive could not be read: {}", archive_text(in.get())));
    }
    // Counted before anything else is checked, so folders and links count as well; with
    // max_members 0 the first member fails.
    if (++members > limits.max_members) {
      return tl::unexpected(fmt::format("the update archive holds more than {} members", limits.max_members));
    }
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    // Checks the name as stored: a leading slash, or ".." as any component, refuses the whole
    // archive.
    if (name.empty() || name.front() == '/' || has_dot_dot(name)) {
      return tl::unexpected(fmt::format("the update archive holds an unsafe path \"{}\"", shown(name)));
    }
    const auto parts = components(name);
    const mode_t type = archive_entry_filetype(entry);
    const mode_t mode = archive_entry_perm(entry);
    // A hard link is refused whatever file type the entry reports.
    if (archive_entry_hardlink(entry) != nullptr) {
      return tl::unexpected(fmt::format("the update archive holds a hard link \"{}\"", shown(name)));
    }
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return tl::unexpected(fmt::format("the update archive holds a special file \"{}\"", shown(name)));
    }
    // Names such as "." or "./" have no parts and stand for the root itself.
    if (parts.empty()) {
      // The tree's own folder, which exists already.
      if (type != AE_IFDIR)
        return tl::unexpected(fmt::format("the update archive holds an unsafe path \"{}\"", shown(name)));
      continue;
    }
    // Creates missing folders on the way even when the member itself is refused further down.
    auto parent = writer.parent_of(parts, name);
    if (!parent) return tl::unexpected(std::move(parent).error());

    if (type == AE_IFDIR) {
      // `mode` is the entry's permission bits; folder() masks them and adds the owner's rights.
      if (auto made = writer.folder(*parent, parts.back(), mode, name); !made) return made;
      continue;
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(target)) {
        return tl::unexpected(fmt::format("the update archive holds a link that leaves the tree \"{}\"", shown(name)));
      }
      if (auto made = writer.link(*parent, parts.back(), target, name); !made) return made;
      continue;
    }
    const int64_t size = archive_entry_size(entry);
    // Compares against the room left instead of adding to `bytes`, so nothing overflows: with
    // max_bytes 100 and 60 used, a member of 41 fails and one of 40 fits. The min keeps the room
    // at zero once it is used up.
    if (size < 0 || static_cast<uint64_t>(size) > limits.max_bytes - std::min(bytes, limits.max_bytes)) {
      return tl::unexpected(too_large());
    }
    // A member counts at its full size, holes included: a copy of the tree, or a disk without
    // holes, takes all of it.
    bytes += static_cast<uint64_t>(size);
    // Created only after the size fits, so an oversized member leaves no empty file behind.
    auto file = writer.file(*parent, parts.back(), mode, name);
    if (!file) return tl::unexpected(std::move(file).error());
    for (;;) {
      const void* block = nullptr;
      size_t length = 0;
      la_int64_t offset = 0;
      // libarchive hands data as blocks at offsets; ranges it skips are holes of a sparse member.
      const int r = archive_read_data_block(in.get(), &block, &length, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK) {
        return tl::unexpected(fmt::format("the update archive could not be read: {}", archive_text(in.get())));
      }
      // A block reaching past the declared size counts as damage, so the size budget bounds what
      // is written: with size 10, a block of 4 at offset 8 fails.
      if (offset < 0 || static_cast<uint64_t>(offset) + length > static_cast<uint64_t>(size)) {
        return tl::unexpected(fmt::format("the update archive could not be read: \"{}\" is damaged", shown(name)));
      }
      const auto* data = static_cast<const char*>(block);
      while (length > 0) {
        // pwrite may write less than asked; the loop carries on at the advanced offset, and a
        // write of zero bytes is reported as EIO.
        const ssize_t n = ::pwrite(file->get(), data, length, offset);
        // An interrupted write is tried again unchanged.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          return tl::unexpected(
              fmt::format("could not unpack \"{}\": {}", shown(name), errno_text(n < 0 ? errno : EIO)));
        }
        data += n;
        offset += n;
        length -= static_cast<size_t>(n);
      }
    }
    // A sparse member may end in a hole.
    if (::ftruncate(file->get(), size) != 0) {
      return tl::unexpected(fmt::format("could not unpack \"{}\": {}", shown(name), errno_text(errno)));
    }
  }
  // An archive with no members at all is refused, while one holding only an entry for the root
  // folder passes.
  if (members == 0) return tl::unexpected(std::string("the update archive is empty"));
  return {};
}

}  // namespace hub::selfupdate
