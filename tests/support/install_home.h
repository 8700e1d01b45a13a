#pragma once

// A temporary HOME for tests of installs: the folders an install reads and writes in it, this
// build's tools, a lock of the test's own, and packages staged there as downloads leave them.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "build_config.h"
#include "install/install.h"
#include "install/manifest.h"
#include "install/placement.h"
#include "install/recovery.h"
#include "support/fake_platform.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/sha256.h"
#include "support/temp_dir.h"

namespace hub::test {

// A placement's answer as an install leaves it: finished when it succeeded (its kept-aside copies
// gone), undone from its journal when it failed.
template <typename T>
Result<T> settled(install::Journal& journal, Result<T> placed) {
  if (!journal.begun()) return placed;
  if (!placed) {
    install::log_kept(install::undo(journal.work()));
    return placed;
  }
  // A placement on its own is settled here, as the install settles it with its record.
  if constexpr (std::is_same_v<T, install::Placed>) {
    if (auto noted = install::settle(journal, *placed, install::Installed{}); !noted) return fail(noted.error());
  }
  install::log_kept(install::finish(journal.work()));
  return placed;
}

inline const std::filesystem::path kPackages = std::filesystem::path(HUB_BINARY_DIR) / "packages";

struct InstallHome {
  TempDir home;
  TempDir work;
  FakeEnvironment env;
  platform::ToolPaths tools = platform::ToolPaths::for_this_build();
  install::InstallLock lock;
  std::filesystem::path cache = home.path() / "Library/Caches" / build::kAppIdentifier;
  std::filesystem::path staging = cache / "staging";
  std::filesystem::path workspaces = cache / "package-workspaces";
  std::filesystem::path data = home.path() / "Library/Application Support" / build::kAppIdentifier;
  std::filesystem::path content = home.path() / "Library/Application Support/KAVRO Labs/Content";
  std::filesystem::path vst3 = home.path() / "Library/Audio/Plug-Ins/VST3";
  std::filesystem::path au = home.path() / "Library/Audio/Plug-Ins/Components";

  InstallHome() { env.set("HOME", home.path().string()); }

  install::Services services(const platform::ToolPaths* with = nullptr) {
    return install::Services{env, with != nullptr ? *with : tools};
  }

  // Copies a package into the staging folder under its SHA-256 name; returns the SHA-256 text.
  std::string stage(const std::filesystem::path& package) {
    std::filesystem::create_directories(staging);
    const std::string sha = *support::sha256_file_hex(package);
    std::filesystem::copy_file(package, staging / (sha + ".pkg"), std::filesystem::copy_options::overwrite_existing);
    return sha;
  }

  std::filesystem::path staged(const std::string& sha) const { return staging / (sha + ".pkg"); }

  // Made by a child process of a test where it stops, to be killed there.
  std::filesystem::path stopped = work.path() / "stopped";

  // Runs the install of `package` (a name among kPackages) in a child process that is killed once
  // the journal notes `step` for target `index`; false when the install never got there.
  bool install_killed_at(const std::string& step, size_t index, const std::string& slug, const std::string& kind,
                         const std::string& package) {
    const std::string sha = stage(kPackages / package);
    std::filesystem::remove(stopped);
    return kill_when_stopped(
        [&] {
          install::on_journal_step_ForTesting([&](std::string_view at, size_t i) {
            if (at != step || i != index) return;
            write_text(stopped, "");
            for (;;) ::pause();
          });
          (void)install::install_product(lock, services(), slug, kind, sha);
        },
        stopped);
  }

  // Recovery as at start-up, and what it said in the log.
  void recover() { install::recover_at_start(lock, services()); }
  std::string recover_and_log() {
    ::testing::internal::CaptureStderr();
    recover();
    return ::testing::internal::GetCapturedStderr();
  }

  // recover_and_log() as the unprivileged user 4242, whose home it must be; it reports through a
  // folder every account may write to.
  std::string recover_as_user_and_log() {
    ::chmod(work.path().c_str(), 0755);
    const std::filesystem::path reports = work.path() / "reports";
    std::filesystem::create_directories(reports);
    ::chmod(reports.c_str(), 01777);
    const std::filesystem::path log = reports / "log";
    std::filesystem::remove(log);
    EXPECT_EQ(as_user(4242,
                      [&] {
                        ::testing::internal::CaptureStderr();
                        install::recover_at_start(lock, services());
                        write_text(log, ::testing::internal::GetCapturedStderr());
                        return 0;
                      }),
              0);
    return read_text(log);
  }

  // Starts the install in a child process that waits at each of `stops` (a journal step and its
  // target's number) in turn until the test lets it go on. The child answers 0 when the install
  // succeeded.
  pid_t start_paused(const std::vector<std::pair<std::string, size_t>>& stops, const std::string& slug,
                     const std::string& kind, const std::string& package) {
    const std::string sha = stage(kPackages / package);
    std::filesystem::create_directories(work.path() / "pauses");
    const pid_t pid = ::fork();
    if (pid == 0) {
      size_t next = 0;
      install::on_journal_step_ForTesting([&](std::string_view step, size_t index) {
        if (next >= stops.size() || step != stops[next].first || index != stops[next].second) return;
        write_text(paused_at(next), "");
        if (!wait_for_file(let_go_at(next), std::chrono::seconds(120))) ::_exit(3);
        ++next;
      });
      ::_exit(install::install_product(lock, services(), slug, kind, sha) ? 0 : 1);
    }
    return pid;
  }
  std::filesystem::path paused_at(size_t n) const { return work.path() / "pauses" / fmt::format("at-{}", n); }
  std::filesystem::path let_go_at(size_t n) const { return work.path() / "pauses" / fmt::format("go-{}", n); }
  bool wait_paused(size_t n) { return wait_for_file(paused_at(n), std::chrono::seconds(120)); }
  void let_go(size_t n) { write_text(let_go_at(n), ""); }
  static int exit_status(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The names that only a half-done install leaves: journals, private copies, staging folders.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const std::filesystem::path& top : {data, content, vst3, au, workspaces}) {
      std::error_code ec;
      if (!std::filesystem::exists(top, ec)) continue;
      for (std::filesystem::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.starts_with(".hub-") || name.find(".incoming") != std::string::npos ||
            name.find(".outgoing") != std::string::npos || name.find(".removing") != std::string::npos ||
            name.starts_with(".merlox-factory-") || name.find(".journal") != std::string::npos ||
            name.find(".progress") != std::string::npos || name.ends_with(".tmp") || name.starts_with("open-")) {
          out.push_back(it->path().lexically_relative(home.path()));
        }
      }
    }
    return out;
  }

  // The journals in the data folder.
  std::vector<std::string> journals() const {
    std::vector<std::string> out;
    for (const auto& name : names_in(data)) {
      if (name.ends_with(".journal")) out.push_back(name);
    }
    return out;
  }

  // The records as installed.json holds them, read from the file itself: the test reads what an
  // unprivileged user's Hub wrote in a data folder that the Hub, as root, would not trust. None
  // when there is no file.
  Result<std::vector<install::Installed>> records() const {
    const std::filesystem::path file = data / "installed.json";
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::vector<install::Installed>{};
    auto parsed = install::parse_manifest(read_text(file));
    if (!parsed) return fail(HubError::internal(parsed.error()));
    return std::move(*parsed);
  }
};

}  // namespace hub::test
