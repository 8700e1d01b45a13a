// Flat packages as the pkgutil stand-in reads them: the input is a package file, scanned as
// --check-signature does and expanded as --expand-full does into a fresh folder, which is then
// removed. Never a crash, nothing written beside that folder, and nothing in it but files,
// folders and links, whatever the package holds.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "flat_package.h"
#include "support/files.h"
#include "support/temp_dir.h"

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
  static const hub::test::TempDir work;
  static const fs::path package = work / "package.pkg";
  static const fs::path canary = work / "outside" / "canary.txt";
  static const fs::path expanded = work / "expanded";
  static const bool ready = [] {
    hub::test::write_text(canary, "keep");
    return true;
  }();
  (void)ready;
  {
    std::ofstream out(package, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const fs::path cwd = fs::current_path();

  (void)standins::scan_package(package);
  (void)standins::expand_package(package, expanded);

  // The expansion works from inside the new folder and must come back out of it.
  if (fs::current_path() != cwd) __builtin_trap();
  const auto names = hub::test::names_in(work.path());
  const bool only_ours = names == std::vector<std::string>{"expanded", "outside", "package.pkg"} ||
                         names == std::vector<std::string>{"outside", "package.pkg"};
  if (!only_ours || !only_files_folders_and_links(expanded) ||
      hub::test::files_in(work / "outside") != std::map<std::string, std::string>{{"canary.txt", "keep"}}) {
    __builtin_trap();
  }
  std::error_code ec;
  fs::remove_all(expanded, ec);
  if (ec) __builtin_trap();
  return 0;
}
