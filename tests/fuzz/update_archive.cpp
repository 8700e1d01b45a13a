// The Hub's update archive as unpack_tree reads it: the input is the archive file, unpacked with
// the shipped limits into a fresh folder, which is then removed. Never a crash, nothing written
// beside that folder, and what is unpacked keeps the promises of selfupdate/archive.h: no special
// files, no hard links, no link that leaves the tree, no set-id, sticky, group or other write
// bits, and regular files whose sizes add up to no more than the limit.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "selfupdate/archive.h"
#include "selfupdate/updater.h"
#include "workbench.h"

namespace fs = std::filesystem;

namespace {

bool link_stays_inside(const fs::path& target) {
  if (target.empty() || target.is_absolute()) return false;
  for (const auto& part : target) {
    if (part == "..") return false;
  }
  return true;
}

bool keeps_its_promises(const fs::path& tree, const hub::selfupdate::UnpackLimits& limits) {
  std::error_code ec;
  uint64_t bytes = 0;
  for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return false;
    if ((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH)) != 0 && !S_ISLNK(st.st_mode)) return false;
    if (S_ISLNK(st.st_mode)) {
      if (!link_stays_inside(fs::read_symlink(it->path(), ec))) return false;
    } else if (S_ISREG(st.st_mode)) {
      bytes += static_cast<uint64_t>(st.st_size);
      if (st.st_nlink != 1 || bytes > limits.max_bytes) return false;
    } else if (!S_ISDIR(st.st_mode)) {
      return false;
    }
  }
  return !ec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const hub::fuzz::Workbench bench("update.tar.gz");
  bench.write_input(data, size);
  fs::create_directory(bench.tree());

  (void)hub::selfupdate::unpack_tree(bench.input(), bench.tree(), hub::selfupdate::kUnpackLimits);

  // Whether it failed or not, what it left is inside the tree and within its promises.
  if (!bench.nothing_written_beside_the_tree() || !keeps_its_promises(bench.tree(), hub::selfupdate::kUnpackLimits)) {
    __builtin_trap();
  }
  std::error_code ec;
  fs::remove_all(bench.tree(), ec);
  if (ec) __builtin_trap();
  return 0;
}
