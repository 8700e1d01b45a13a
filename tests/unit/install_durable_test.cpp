// What an install waits to have on the disk, and when: a real content install is watched through
// the journal's steps and every flush it asks for.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "install/journal.h"
#include "install/names.h"
#include "support/atomic_file.h"
#include "support/durable.h"
#include "support/files.h"
#include "support/install_home.h"

namespace hub::install {
namespace {

namespace fs = std::filesystem;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Notes the journal's steps and the flushes between them as one story, for as long as it lives.
// A run of "reaching" notes, one per file, is told once.
class Watched {
 public:
  Watched(const fs::path& data, const fs::path& product) {
    support::on_durable_ForTesting(
        [this, data, product](support::Durable what, int fd) { story_.push_back(flushed(what, fd, data, product)); });
    on_journal_step_ForTesting([this](std::string_view step, size_t) {
      if (step == "locking" || (step == "reaching" && !story_.empty() && story_.back() == "reaching")) return;
      story_.emplace_back(step);
    });
  }
  ~Watched() {
    support::on_durable_ForTesting({});
    on_journal_step_ForTesting({});
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  // The story up to the "placed" note, which is where the install's durable part ends.
  std::vector<std::string> until_placed() const {
    std::vector<std::string> out;
    for (const auto& line : story_) {
      out.push_back(line);
      if (line == "placed") break;
    }
    return out;
  }

 private:
  // What a flush of `fd` stands for in an install whose journal is kept in `data` and whose
  // content goes to `product`.
  static std::string flushed(support::Durable what, int fd, const fs::path& data, const fs::path& product) {
    struct stat open {};
    struct stat named {};
    if (::fstat(fd, &open) != 0) return "a flush of a descriptor that is not open";
    switch (what) {
      case support::Durable::file_system:
        // Wherever the content went, only its file system counts.
        return ::stat(product.c_str(), &named) == 0 && open.st_dev == named.st_dev ? "the content's file system flushed"
                                                                                   : "another file system flushed";
      case support::Durable::folder:
        return ::stat(data.c_str(), &named) == 0 && same_file(open, named) ? "the data folder flushed"
                                                                           : "another folder flushed";
      case support::Durable::file:
        break;
    }
    std::error_code ec;
    const fs::path at = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    const auto target = support::temporary_target(at.filename().string());
    return !ec && at.parent_path() == data && target && names::journal_tag(*target)
               ? "the journal flushed"
               : "another file flushed: " + at.string();
  }

  std::vector<std::string> story_;
};

// The journal is on the disk before the first file changes; every file placed is on the disk
// before the note that lets the kept copies go, and that note is on the disk before it counts. A
// computer switched off anywhere in between leaves a journal that tells the truth.
TEST(InstallDurable, a_content_install_has_its_files_on_the_disk_before_the_journal_says_placed) {
  test::InstallHome at;
  const std::string sha = at.stage(test::kPackages / "Dust-Tapes-1.0.0.pkg");
  const fs::path product = at.content / "dust_tapes";
  Watched watched(at.data, product);

  const auto installed = install_product(at.lock, at.services(), "dust_tapes", "sample_library", sha);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_FALSE(test::files_in(product).empty());
  EXPECT_EQ(watched.until_placed(), (std::vector<std::string>{
                                        "the journal flushed",
                                        "the data folder flushed",
                                        "begun",
                                        "reaching",
                                        "the content's file system flushed",
                                        "the journal flushed",
                                        "the data folder flushed",
                                        "placed",
                                    }));
}

}  // namespace
}  // namespace hub::install
