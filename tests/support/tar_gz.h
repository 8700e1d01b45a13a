/*
 * Builds one gzip-compressed archive in a single pass, from a list of members written in list
 * order. Each member's kind picks the entry type, and only regular files get data after their
 * header. The three helpers fill in the usual modes; hard links and special files are built by
 * setting `TarMember` fields directly.
 */
#pragma once

// Writes gzip-compressed tar archives member by member, for tests of the update archive reader:
// regular files, folders, symbolic and hard links and special files, with any name.

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace hub::test {

struct TarMember {
  enum class Kind { file, folder, symlink, hardlink, fifo };
  std::string name;
  Kind kind = Kind::file;
  // For a hard link this is the name of the earlier member it points to.
  std::string content;  // a file's bytes, or a link's target
  unsigned mode = 0644;
};

// Files default to 0644, folders get 0755, and links get 0777.
inline TarMember tar_file(std::string name, std::string content, unsigned mode = 0644) {
  return TarMember{std::move(name), TarMember::Kind::file, std::move(content), mode};
}
inline TarMember tar_folder(std::string name) {
  return TarMember{std::move(name), TarMember::Kind::folder, "", 0755};
}
inline TarMember tar_symlink(std::string name, std::string target) {
  return TarMember{std::move(name), TarMember::Kind::symlink, std::move(target), 0777};
}

inline void write_tar_gz(const std::filesystem::path& path, const std::vector<TarMember>& members) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // The restricted pax format writes plain ustar headers and adds pax extensions only for a member
  // that needs them, such as a long name.
  archive_write_set_format_pax_restricted(a);
  // Aborts when the archive file cannot be opened, so the test stops rather than reading a missing
  // archive.
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) std::abort();
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, m.mode);
    switch (m.kind) {
      case TarMember::Kind::file:
        archive_entry_set_filetype(e, AE_IFREG);
        // The size must be set before the header is written, since the header records how many
        // data bytes follow.
        archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        break;
      case TarMember::Kind::folder:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case TarMember::Kind::symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.content.c_str());
        break;
      case TarMember::Kind::hardlink:
        // A hard link is written as a regular-file entry naming its target, with no size and no
        // data.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.content.c_str());
        break;
      case TarMember::Kind::fifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
    }
    archive_write_header(a, e);
    // Only file members carry data. A link's `content` is its target, which is already stored in
    // the header.
    if (m.kind == TarMember::Kind::file && !m.content.empty())
      archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace hub::test
