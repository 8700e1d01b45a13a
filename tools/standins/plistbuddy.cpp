// Linux stand-in for the system's property-list tool, reading only:
//   PlistBuddy -c "Print :KEY[:KEY...]" FILE
// Prints the value (exit 0), or fails with exit 1 when the file cannot be read or the entry does
// not exist. XML and binary property lists are read with libplist (see property_list.h). FILE
// must be a regular file, a link to one included, of at most kMaxPropertyListBytes.

#include <cstdio>
#include <string>
#include <string_view>

#include "property_list.h"
#include "regular_file.h"

namespace {

int usage() {
  std::fputs("usage: PlistBuddy -c \"Print :KEY\" FILE\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "-c") return usage();
  std::string_view command = argv[2];
  const std::string file = argv[3];
  if (!command.starts_with("Print")) {
    std::fprintf(stderr, "Unrecognized Command\n");
    return 1;
  }
  std::string_view entry = command.substr(5);
  while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);

  tl::expected<std::string, standins::PrintFailure> printed = tl::unexpected(standins::PrintFailure::unreadable);
  if (auto bytes = standins::read_regular_file(file, standins::Links::follow, standins::kMaxPropertyListBytes)) {
    printed = standins::print_entry(*bytes, entry);
  }
  if (!printed && printed.error() == standins::PrintFailure::unreadable) {
    std::fprintf(stderr, "Error Reading File: %s\n", file.c_str());
    return 1;
  }
  if (!printed) {
    std::fprintf(stderr, "Print: Entry, \"%s\", Does Not Exist\n", std::string(entry).c_str());
    return 1;
  }
  printed->push_back('\n');
  std::fwrite(printed->data(), 1, printed->size(), stdout);
  return 0;
}
