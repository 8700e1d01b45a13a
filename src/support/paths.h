#pragma once

// Lexical path rules: comparing paths component by component, and the extension of a name.
//
// The Hub compares paths as sequences of components, never by touching the disk: repeated and
// trailing separators do not count, and a "." component counts only at the start of a relative
// path ("a/./b" is "a/b", "./a" stays "./a"). ".." is kept as written, since resolving it needs
// the disk. std::filesystem::path equality differs on exactly these points ("a/b/" is not "a/b"
// there), so every rule that compares or collects paths goes through these functions.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hub::support {

// The components of `path` under the rules above. An absolute path starts with the component "/".
std::vector<std::string> path_components(const std::filesystem::path& path);

// `path` rebuilt from its components: equal normal forms mean the same path.
std::filesystem::path normal_form(const std::filesystem::path& path);

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether `part`, a component of a path, is a plain name: not empty, not the root, "." or "..".
bool is_plain_name(std::string_view part);

// The components of `path` below the folder whose components are `folder` (as path_components
// gives them), when `path` lies inside that folder under plain names only; none otherwise, and
// none for the folder itself.
std::optional<std::vector<std::string>> plain_below(const std::vector<std::string>& folder,
                                                    const std::filesystem::path& path);

// The last component, none for an empty path, the root, or a path ending in "..".
std::optional<std::string> file_name(const std::filesystem::path& path);

// The text after the last "." of a name; none when the name has no ".", or when its only "." is
// its first character (".profile").
std::optional<std::string_view> name_extension(std::string_view name);

// The extension of the path's last component (see file_name).
std::optional<std::string> extension(const std::filesystem::path& path);

// A path as messages and records show it: its bytes, with any that are not UTF-8 text replaced by
// U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace hub::support
