#pragma once

// Reaching what the Hub holds open by a path: a tool is handed such a path, so that the file it
// reads, or the folder it works in, is the one the Hub opened and checked, whatever is renamed or
// put at the original name meanwhile. Its implementation for this system sits beside this header
// (open_files_linux.cpp); it needs no toolkit, so the core links it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hub::platform {

// A path by which this process, and a child process that inherits `fd` at the same number,
// reaches what `fd` has open: that very file or folder. Names appended to a folder's path are
// looked up in that folder.
std::filesystem::path path_of_open(int fd);

// `text` (what a tool said) with the path of each descriptor in `handed` (those this process
// handed the tool, named by path_of_open) put back as the path the user knows it by, as far as the
// system still knows one: a message never shows the user a name that only this process
// understands. Such a path is put back only as the whole leading part of a path: where a path
// starts (at the start of the text, after white space, an opening quote or parenthesis) and where
// its number ends a name (at a "/", white space, a closing quote or parenthesis, a colon or the
// end of the text). The same letters inside a longer path, such as a package member's name, and
// everything else stay as the tool wrote them.
std::string known_paths_in(std::string_view text, const std::vector<int>& handed);

}  // namespace hub::platform
