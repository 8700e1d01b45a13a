#pragma once

// The folder of a fuzz target that reads its input from a file and writes a tree: the input file,
// the tree, and beside them a folder holding a canary file that nothing may touch.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace hub::fuzz {

class Workbench {
 public:
  explicit Workbench(std::string input_name) : input_name_(std::move(input_name)) {
    test::write_text(work_ / "outside" / "canary.txt", "keep");
  }

  std::filesystem::path input() const { return work_ / input_name_; }
  std::filesystem::path tree() const { return work_ / "tree"; }

  void write_input(const uint8_t* data, size_t size) const {
    std::ofstream out(input(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  // Whether the folder holds the input, the canary as it was and at most the tree.
  bool nothing_written_beside_the_tree() const {
    auto names = test::names_in(work_.path());
    std::erase(names, "tree");
    const bool ours = names == std::vector<std::string>{"outside", input_name_} ||
                      names == std::vector<std::string>{input_name_, "outside"};
    return ours && test::files_in(work_ / "outside") == std::map<std::string, std::string>{{"canary.txt", "keep"}};
  }

 private:
  test::TempDir work_;
  std::string input_name_;
};

}  // namespace hub::fuzz
