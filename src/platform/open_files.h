#pragma once

// Reaching what the Hub holds open by a path: a tool is handed such a path, so that the file it
// reads, or the folder it works in, is the one the Hub opened and checked, whatever is renamed or
// put at the original name meanwhile. Its implementation for this system sits beside this header
// (open_files_linux.cpp); it needs no toolkit, so the core links it.

#include <filesystem>
#include <string>
#include <string_view>

namespace hub::platform {

// A path by which this process, and a child process that inherits `fd` at the same number,
// reaches what `fd` has open: that very file or folder. Names appended to a folder's path are
// looked up in that folder.
std::filesystem::path path_of_open(int fd);

// `text` (what a tool said) with every such path that this process has open put back as the path
// the user knows it by, as far as the system still knows one: a message never shows the user a
// name that only this process understands.
std::string known_paths_in(std::string_view text);

}  // namespace hub::platform
