// The operating system's file copy by each of its methods: the data, the permission bits and the
// user's extended attributes arrive; failures come back as the system's words.

#include "support/file_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/xattr.h>

#include <random>

#include "support/file_tree.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/unique_fd.h"

namespace hub::support {
namespace {

namespace fs = std::filesystem;

std::string random_bytes(size_t size) {
  std::mt19937 generator(7);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(generator());
  return out;
}

std::string attribute(const fs::path& path, const char* name) {
  char value[256];
  const ssize_t size = ::getxattr(path.c_str(), name, value, sizeof value);
  return size < 0 ? "<none>" : std::string(value, static_cast<size_t>(size));
}

class FileCopy : public ::testing::Test {
 protected:
  test::TempDir dir;

  // `source` with `contents`, mode 0751 and two extended attributes, one of them the user's.
  fs::path source(const std::string& contents) {
    const fs::path path = dir / "source.wav";
    test::write_text(path, contents);
    fs::permissions(path, static_cast<fs::perms>(0751));
    EXPECT_EQ(::setxattr(path.c_str(), "user.kavro.tag", "felt", 4, 0), 0);
    (void)::setxattr(path.c_str(), "trusted.kavro.system", "x", 1, 0);  // root only; not the user's
    return path;
  }

  tl::expected<CopyMethod, std::string> copy(const fs::path& from, const fs::path& to, CopyMethod first) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    EXPECT_TRUE(in.is_open() && out.is_open());
    return copy_file(in.get(), out.get(), process_umask(), first);
  }
};

TEST_F(FileCopy, every_method_copies_data_bits_and_user_attributes) {
  // More than two buffers and not a whole number of them.
  const std::string data = random_bytes((2 << 20) + 12345);
  const fs::path from = source(data);
  const std::pair<CopyMethod, const char*> methods[] = {
      {CopyMethod::clone, "clone"}, {CopyMethod::kernel, "kernel"}, {CopyMethod::buffered, "buffered"}};
  for (const auto& [first, label] : methods) {
    const fs::path to = dir / (std::string("copy-") + label);
    auto method = copy(from, to, first);
    ASSERT_TRUE(method) << label << ": " << method.error();
    EXPECT_GE(*method, first) << label;  // never a method that was to be skipped
    if (first == CopyMethod::buffered) {
      EXPECT_EQ(*method, CopyMethod::buffered);
    }
    EXPECT_TRUE(test::read_text(to) == data) << label;
    EXPECT_EQ(fs::status(to).permissions(), static_cast<fs::perms>(0751)) << label;
    EXPECT_EQ(attribute(to, "user.kavro.tag"), "felt") << label;
    EXPECT_EQ(attribute(to, "trusted.kavro.system"), "<none>") << label;
  }
}

TEST_F(FileCopy, empty_files_and_other_file_systems) {
  const fs::path empty = source("");
  for (auto first : {CopyMethod::clone, CopyMethod::buffered}) {
    const fs::path to = dir / ("empty-" + std::to_string(static_cast<int>(first)));
    ASSERT_TRUE(copy(empty, to, first));
    EXPECT_EQ(fs::file_size(to), 0u);
    EXPECT_EQ(attribute(to, "user.kavro.tag"), "felt");
  }

  // Across file systems a clone is impossible and the kernel may refuse too; the copy goes on.
  const fs::path other = "/dev/shm";
  if (!fs::is_directory(other)) GTEST_SKIP() << "no second file system here";
  const std::string data = random_bytes(300000);
  const fs::path to = other / ("hub-file-copy-" + std::to_string(::getpid()));
  auto method = copy(source(data), to, CopyMethod::clone);
  const std::string copied = test::read_text(to);
  fs::remove(to);
  ASSERT_TRUE(method) << method.error();
  EXPECT_NE(*method, CopyMethod::clone);
  EXPECT_TRUE(copied == data);
}

TEST_F(FileCopy, failures_are_the_systems_words) {
  // A target that may not grow: each method stops with the system's error.
  const fs::path from = source(random_bytes(256 * 1024));
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::vector<tl::expected<CopyMethod, std::string>> results;
  for (auto first : {CopyMethod::clone, CopyMethod::kernel, CopyMethod::buffered}) {
    results.push_back(copy(from, dir / ("limited-" + std::to_string(static_cast<int>(first))), first));
  }
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  for (const auto& result : results) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "File too large");
  }

  // A folder is no file to copy, and a target opened for reading cannot be written.
  fs::create_directories(dir / "folder");
  UniqueFd folder(::open((dir / "folder").c_str(), O_RDONLY | O_DIRECTORY));
  UniqueFd target(::open((dir / "target").c_str(), O_WRONLY | O_CREAT, 0600));
  auto not_a_file = copy_file(folder.get(), target.get(), process_umask());
  ASSERT_FALSE(not_a_file);
  EXPECT_EQ(not_a_file.error(), "Is a directory");
  UniqueFd in(::open(from.c_str(), O_RDONLY));
  UniqueFd read_only(::open((dir / "target").c_str(), O_RDONLY));
  auto unwritable = copy_file(in.get(), read_only.get(), process_umask(), CopyMethod::buffered);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error(), "Bad file descriptor");
}

}  // namespace
}  // namespace hub::support
