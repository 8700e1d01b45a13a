#pragma once

// Whole files as text, for tests that set up and look at small files.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace hub::test {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace hub::test
