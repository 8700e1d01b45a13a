// Flat packages as the pkgutil stand-in reads them: the input is a package file, scanned as
// --check-signature does and expanded as --expand-full does into a fresh folder, which is then
// removed. Never a crash, nothing written beside that folder, and nothing in it but files,
// folders and links, whatever the package holds.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "flat_package.h"
#include "workbench.h"

namespace fs = std::filesystem;

namespace {

bool only_files_folders_and_links(const fs::path& tree) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (ec || (type != fs::file_type::regular && type != fs::file_type::directory && type != fs::file_type::symlink)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const hub::fuzz::Workbench bench("package.pkg");
  bench.write_input(data, size);
  const fs::path cwd = fs::current_path();

  (void)standins::scan_package(bench.input());
  (void)standins::expand_package(bench.input(), bench.tree());

  // The expansion works from inside the new folder and must come back out of it.
  if (fs::current_path() != cwd) __builtin_trap();
  if (!bench.nothing_written_beside_the_tree() || !only_files_folders_and_links(bench.tree())) __builtin_trap();
  std::error_code ec;
  fs::remove_all(bench.tree(), ec);
  if (ec) __builtin_trap();
  return 0;
}
