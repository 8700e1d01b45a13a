#include "support/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings.h"
#include "support/durable.h"
#include "support/fake_platform.h"
#include "support/pipes.h"
#include "support/temp_dir.h"
#include "support/unique_fd.h"

namespace hub::support {
namespace {

TEST(AtomicFile, temporary_name_replaces_the_extension) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(temporary_name_for("/d/settings.json").string(), "/d/settings.json." + pid + ".tmp");
  EXPECT_EQ(temporary_name_for("/d/noext").string(), "/d/noext." + pid + ".tmp");
}

TEST(AtomicFile, replaces_contents_and_sets_mode) {
  test::TempDir dir;
  auto target = dir / "locations.json";
  ASSERT_TRUE(write_atomic(target, "old", 0644));
  ASSERT_TRUE(write_atomic(target, "new", 0600));
  EXPECT_EQ(*read_file(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(temporary_name_for(target)));
}

TEST(AtomicFile, failed_rename_removes_the_temporary_file_and_keeps_the_target_folder) {
  test::TempDir dir;
  auto target = dir / "settings.json";
  std::filesystem::create_directory(target);  // a folder cannot be replaced by a file
  auto result = write_atomic(target, "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().step, AtomicStep::rename);
  EXPECT_FALSE(std::filesystem::exists(temporary_name_for(target)));
  EXPECT_TRUE(std::filesystem::is_directory(target));
}

TEST(AtomicFile, failed_write_leaves_the_old_file) {
  test::TempDir dir;
  auto target = dir / "sub" / "settings.json";  // the folder does not exist
  auto result = write_atomic(target, "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().step, AtomicStep::write);
  EXPECT_FALSE(result.error().detail.empty());
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(AtomicFile, a_new_file_gets_0666_before_the_umask) {
  test::TempDir dir;
  const mode_t old = ::umask(002);
  auto written = write_atomic(dir / "settings.json", "{}");
  ::umask(old);
  ASSERT_TRUE(written);
  EXPECT_EQ(mode_of(dir / "settings.json"), 0664u);
}

// Whatever was planted at the temporary name or at the target, the write lands in the target and
// nothing that the planted names lead to changes.
TEST(AtomicFile, names_planted_as_links_never_redirect_the_write) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path& victim, const fs::path& target)> plant;
  } cases[] = {
      {"a symbolic link at the temporary name",
       [](const fs::path& victim, const fs::path& target) { fs::create_symlink(victim, temporary_name_for(target)); }},
      {"a hard link at the temporary name",
       [](const fs::path& victim, const fs::path& target) {
         fs::create_hard_link(victim, temporary_name_for(target));
       }},
      {"a dangling link at the temporary name",
       [](const fs::path& victim, const fs::path& target) {
         fs::create_symlink(victim.parent_path() / "absent", temporary_name_for(target));
       }},
      {"a pipe at the temporary name, which an open for writing would wait on forever",
       [](const fs::path&, const fs::path& target) {
         ASSERT_EQ(::mkfifo(temporary_name_for(target).c_str(), 0600), 0);
       }},
      {"a symbolic link at the target",
       [](const fs::path& victim, const fs::path& target) { fs::create_symlink(victim, target); }},
      {"a leftover temporary file",
       [](const fs::path&, const fs::path& target) { std::ofstream(temporary_name_for(target)) << "half a write"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::create_directory(dir / "elsewhere");
    const auto victim = dir / "elsewhere" / "precious";
    std::ofstream(victim, std::ios::binary) << "precious bytes\n";
    ::chmod(victim.c_str(), 0644);
    const auto target = dir / "installed.json";
    c.plant(victim, target);

    ASSERT_TRUE(write_atomic(target, "new", 0600));
    EXPECT_EQ(*read_file(victim), "precious bytes\n");
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(*read_file(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary_name_for(target))));
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "absent"));
  }
}

// Every flush that write_atomic asks for while it lives, each told as what was flushed (named by
// the file or folder the descriptor is open on) and what the target held at that moment.
struct ObservedFlushes {
  std::vector<std::string> seen;

  explicit ObservedFlushes(const std::filesystem::path& target) {
    on_durable_ForTesting([this, target](Durable what, int fd) {
      auto is = [fd](const std::filesystem::path& path) {
        struct stat open {};
        struct stat named {};
        return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
               open.st_ino == named.st_ino;
      };
      const char* kind = what == Durable::file ? "file" : what == Durable::folder ? "folder" : "file system";
      const char* which = is(temporary_name_for(target)) ? "the temporary file"
                          : is(target)                   ? "the target"
                          : is(target.parent_path())     ? "the target's folder"
                                                         : "something else";
      const auto held = read_file(target);
      seen.push_back(std::string(kind) + " of " + which + ", the target holding " + (held ? *held : "nothing"));
    });
  }
  ~ObservedFlushes() { on_durable_ForTesting({}); }
  ObservedFlushes(const ObservedFlushes&) = delete;
  ObservedFlushes& operator=(const ObservedFlushes&) = delete;
};

// A write that must survive the computer switching off has its contents on the disk before they
// take the target's name, and the name on the disk once it is there: a crash in between finds
// the old file or the whole new one. Any other write leaves the flushing to the system.
TEST(AtomicFile, flushes_the_new_file_before_its_rename_and_the_folder_after_it_only_when_asked) {
  const struct Case {
    Flush flush;
    std::vector<std::string> flushes;
  } cases[] = {
      {Flush::to_disk,
       {"file of the temporary file, the target holding old", "folder of the target's folder, the target holding new"}},
      {Flush::none, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flush == Flush::to_disk ? "to the disk" : "no flush");
    test::TempDir dir;
    const auto target = dir / "installed.json";
    ASSERT_TRUE(write_atomic(target, "old"));
    ObservedFlushes observed(target);
    ASSERT_TRUE(write_atomic(target, "new", 0600, c.flush));
    EXPECT_EQ(observed.seen, c.flushes);
    EXPECT_EQ(*read_file(target), "new");
  }
}

// A sweep of abandoned files takes the lock of a file just made, in the moment before its maker
// locks it, and removes it a little later: the maker waits for the name to be free and makes the
// file again, where it once gave up with "File exists". A name that was taken before the first
// try is still refused at once.
TEST(AtomicFile, a_file_a_sweep_takes_meanwhile_is_made_again_once_the_name_is_free) {
  test::TempDir dir;
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.is_open());
  std::thread sweep;
  int swept = 0;
  auto made = create_locked(folder.get(), "journal.tmp", O_WRONLY, 0600, [&] {
    if (swept++ > 0) return;
    // The sweep holds the lock at once and removes the file only after a while.
    auto held = std::make_shared<UniqueFd>(::openat(folder.get(), "journal.tmp", O_RDWR | O_CLOEXEC));
    ASSERT_EQ(::flock(held->get(), LOCK_EX | LOCK_NB), 0);
    sweep = std::thread([&, held] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::unlinkat(folder.get(), "journal.tmp", 0);
    });
  });
  if (sweep.joinable()) sweep.join();
  ASSERT_TRUE(made) << std::strerror(made.error());
  EXPECT_EQ(swept, 2);
  struct stat named {};
  struct stat open {};
  ASSERT_EQ(::fstatat(folder.get(), "journal.tmp", &named, 0), 0);
  ASSERT_EQ(::fstat(made->get(), &open), 0);
  EXPECT_EQ(named.st_ino, open.st_ino);

  auto taken = create_locked(folder.get(), "journal.tmp", O_WRONLY, 0600);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), EEXIST);
}

TEST(ReadFile, reads_a_regular_file_through_links) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  std::ofstream(dir / "real.json", std::ios::binary) << "[1,\n2]";
  fs::create_symlink(dir / "real.json", dir / "link.json");
  EXPECT_EQ(*read_file(dir / "real.json"), "[1,\n2]");
  EXPECT_EQ(*read_file(dir / "link.json"), "[1,\n2]");
  // The system gives no size for some files; what they hold is read all the same.
  EXPECT_TRUE(read_file("/proc/self/status")->starts_with("Name:"));
}

// Nothing but a regular file is read: a pipe would keep the open or the read waiting for a writer
// that never comes, a device such as /dev/zero would never end. Each fails at once and stays.
TEST(ReadFile, anything_but_a_regular_file_fails_at_once_without_being_read) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path& at)> plant;
    int code;
    std::string detail;
  } cases[] = {
      {"nothing", [](const fs::path&) {}, ENOENT, "No such file or directory"},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }, EISDIR, "Is a directory"},
      {"a pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, EINVAL, "not a regular file"},
      {"a link to a pipe",
       [](const fs::path& at) {
         ASSERT_EQ(::mkfifo((at.string() + ".pipe").c_str(), 0600), 0);
         fs::create_symlink(at.string() + ".pipe", at);
       },
       EINVAL, "not a regular file"},
      {"a link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, EINVAL,
       "not a regular file"},
      {"a file larger than the bound",
       [](const fs::path& at) {
         std::ofstream(at, std::ios::binary) << "[";
         fs::resize_file(at, kMaxReadSize + 1);  // sparse: no disk space taken
       },
       EFBIG, "larger than 256 MiB"},
      {"a file of a tebibyte, refused before anything is taken for it",
       [](const fs::path& at) {
         UniqueFd file(::open(at.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
         ASSERT_EQ(::ftruncate(file.get(), off_t{1} << 40), 0) << std::strerror(errno);  // sparse
       },
       EFBIG, "larger than 256 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path at = dir / "settings.json";
    c.plant(at);
    const auto read = test::without_waiting_on(at, [&] { return read_file(at); });
    ASSERT_TRUE(read) << "the read waited on the pipe";
    ASSERT_FALSE(*read);
    EXPECT_EQ(read->error().code, c.code);
    EXPECT_EQ(read->error().detail, c.detail);
    EXPECT_EQ(fs::exists(fs::symlink_status(at)), c.code != ENOENT);
  }
}

// A pipe at settings.json is refused at once, never waited on.
TEST(ReadFile, settings_with_a_pipe_at_their_name_are_refused_at_once) {
  test::TempDir home;
  test::FakeEnvironment env;
  env.set("HOME", home.path().string());
  const auto path = settings::settings_path(env);
  ASSERT_TRUE(path);
  ASSERT_EQ(::mkfifo(path->c_str(), 0600), 0);
  const auto loaded = test::without_waiting_on(*path, [&] { return settings::load(env); });
  ASSERT_TRUE(loaded) << "the read waited on the pipe";
  ASSERT_FALSE(*loaded);
  EXPECT_NE(loaded->error().message().find(path->string() + " is a pipe, "), std::string::npos)
      << loaded->error().message();
}

}  // namespace
}  // namespace hub::support
