/*
 * Splits paths into components on '/' and builds every other rule on those lists: normal forms,
 * equality, containment under plain names, and the last name with its extension, all without
 * touching the disk.
 */
#include "support/paths.h"

#include <algorithm>

#include "support/text.h"

namespace hub::support {

std::vector<std::string> path_components(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::vector<std::string> out;
  if (text.starts_with('/')) out.emplace_back("/");
  size_t at = 0;
  // The loop runs while at <= size, so a text ending in "/" yields one last empty part, which is
  // dropped: "a//b/" gives "a", "b".
  while (at <= text.size()) {
    size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + at, end - at);
    // A leading "." is the only one that says something: the path is relative to here.
    if (!part.empty() && (part != "." || (out.empty() && at == 0))) out.emplace_back(part);
    at = end + 1;
  }
  return out;
}

std::filesystem::path normal_form(const std::filesystem::path& path) {
  std::string text;
  for (const auto& part : path_components(path)) {
    // The root "/" already ends in a separator, so none is added after it: {"/", "a", "b"} gives
    // "/a/b".
    if (!text.empty() && text != "/") text += '/';
    text += part;
  }
  return text;
}

bool is_plain_name(std::string_view part) {
  return !part.empty() && part != "/" && part != "." && part != "..";
}

std::optional<std::vector<std::string>> plain_below(const std::vector<std::string>& folder,
                                                    const std::filesystem::path& path) {
  const auto parts = path_components(path);
  // Requiring strictly more parts than the folder excludes the folder itself; an equal prefix
  // means the path lies inside it lexically.
  if (parts.size() <= folder.size() || !std::equal(folder.begin(), folder.end(), parts.begin())) return std::nullopt;
  std::vector<std::string> below(parts.begin() + static_cast<std::ptrdiff_t>(folder.size()), parts.end());
  if (!std::all_of(below.begin(), below.end(), [](const std::string& part) { return is_plain_name(part); })) {
    return std::nullopt;
  }
  return below;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_components(a) == path_components(b);
}

std::optional<std::string> file_name(const std::filesystem::path& path) {
  auto parts = path_components(path);
  // A relative "./" leaves just ".", which is refused like the root.
  if (parts.empty() || parts.back() == "/" || parts.back() == ".." || parts.back() == ".") return std::nullopt;
  return parts.back();
}

std::optional<std::string_view> name_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A dot at 0 keeps ".profile" without an extension; "a." gives an empty extension, not none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string> extension(const std::filesystem::path& path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  auto ext = name_extension(*name);
  if (!ext) return std::nullopt;
  return std::string(*ext);
}

std::string path_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

}  // namespace hub::support
