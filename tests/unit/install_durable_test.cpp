// What an install waits to have on the disk, and when: a real content install is watched through
// the journal's steps and every flush it asks for.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "install/journal.h"
#include "install/names.h"
#include "settings/settings.h"
#include "support/atomic_file.h"
#include "support/durable.h"
#include "support/files.h"
#include "support/install_home.h"
#include "support/processes.h"
#include "support/temp_dir.h"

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

#if defined(__x86_64__)

// The flushes a process asked the system for, as the system saw them: each a system call and the
// file system of the descriptor it was given, and the journal's "placed" note among them. Filled
// by the handler of the signal the system sends for each such call, once calls are trapped.
struct SeenCall {
  long call;  // the system call's number; -1 for the "placed" note
  dev_t device;
};
SeenCall seen_calls[512];
volatile sig_atomic_t seen_count = 0;

void note_call(long call, dev_t device) {
  const sig_atomic_t at = seen_count;
  if (at < static_cast<sig_atomic_t>(std::size(seen_calls))) {
    seen_calls[at] = {call, device};
    seen_count = at + 1;
  }
}

// Notes the trapped call and answers it as done.
void on_trapped_call(int, siginfo_t* info, void* context) {
  auto* registers = static_cast<ucontext_t*>(context);
  struct stat st {};
  const int fd = static_cast<int>(registers->uc_mcontext.gregs[REG_RDI]);
  note_call(info->si_syscall, ::fstat(fd, &st) == 0 ? st.st_dev : 0);
  registers->uc_mcontext.gregs[REG_RAX] = 0;
}

// From here on this thread's (and its children's) flushes are trapped and noted.
bool trap_flushes() {
  struct sigaction action {};
  action.sa_sigaction = on_trapped_call;
  action.sa_flags = SA_SIGINFO;
  if (::sigaction(SIGSYS, &action, nullptr) != 0) return false;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_syncfs, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// A plug-in whose VST3 and AU folders lie on two file systems: before its journal says "placed",
// the system is asked to flush each of those file systems whole (syncfs, not a flush of one folder
// or file), since the bundles' files were written there by the copy tool and renamed in place.
TEST(InstallDurable, a_plugin_install_flushes_every_file_system_it_changed_before_it_says_placed) {
  test::InstallHome at;
  struct stat home_st {};
  struct stat shm_st {};
  ASSERT_EQ(::stat(at.home.path().c_str(), &home_st), 0);
  if (::stat("/dev/shm", &shm_st) != 0 || !S_ISDIR(shm_st.st_mode) || shm_st.st_dev == home_st.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  test::TempDir other_disk_base("/dev/shm");
  const fs::path vst3 = other_disk_base.path() / "VST3";
  ASSERT_TRUE(settings::update(at.env, [&](settings::Settings& s) { s.plugin_dir = vst3.string(); }));
  const std::string sha = at.stage(test::kPackages / "Kavro-2.4.1.pkg");
  const fs::path report = at.work.path() / "calls";

  const int status = test::as_user(::geteuid(), [&] {
    // The last copy is in place once the last target is reached; only the flush and the note
    // follow before "placed" (and the property-list tool, which writes nothing).
    on_journal_step_ForTesting([&](std::string_view step, size_t index) {
      if (step == "reaching" && index == 1 && !trap_flushes()) ::_exit(3);
      if (step == "placed") note_call(-1, 0);
    });
    const auto installed = install_product(at.lock, at.services(), "kavro", "instrument", sha);
    if (!installed) return 4;
    std::string text;
    for (sig_atomic_t i = 0; i < seen_count; ++i) {
      text += fmt::format("{} {}\n", seen_calls[i].call, static_cast<uint64_t>(seen_calls[i].device));
    }
    test::write_text(report, text);
    return 0;
  });
  ASSERT_EQ(status, 0) << "3: calls could not be trapped; 4: the install failed";

  struct stat vst3_st {};
  struct stat au_st {};
  ASSERT_EQ(::stat(vst3.c_str(), &vst3_st), 0);
  ASSERT_EQ(::stat(at.au.c_str(), &au_st), 0);
  ASSERT_NE(vst3_st.st_dev, au_st.st_dev);
  std::set<dev_t> synced_before_placed;
  bool placed = false;
  std::istringstream lines(test::read_text(report));
  long call = 0;
  uint64_t device = 0;
  while (lines >> call >> device) {
    if (call == -1) {
      placed = true;
      break;
    }
    if (call == __NR_syncfs) synced_before_placed.insert(static_cast<dev_t>(device));
  }
  EXPECT_TRUE(placed);
  EXPECT_EQ(synced_before_placed, (std::set<dev_t>{vst3_st.st_dev, au_st.st_dev}));
}

#endif

}  // namespace
}  // namespace hub::install
