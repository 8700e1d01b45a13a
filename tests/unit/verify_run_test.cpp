// Running external tools, and verify_installer on a held package against scripted fakes of spctl
// and pkgutil.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "support/held_file.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "verify/verify.h"

namespace hub::verify {
namespace {

std::filesystem::path script(const test::TempDir& dir, const std::string& name, const std::string& body) {
  auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST(VerifyRun, joins_both_streams_with_one_line_feed) {
  test::TempDir dir;
  struct Case {
    const char* body;
    const char* text;
  };
  const Case cases[] = {
      {"printf 'out\\n'; printf 'err\\n' >&2", "out\n\nerr\n"},
      {"printf out; printf err >&2", "out\nerr"},
      {"true", "\n"},
      {"printf 'bad \\377 byte'", "bad \xEF\xBF\xBD byte\n"},
  };
  for (const auto& c : cases) {
    auto result = run({script(dir, "tool", c.body), {}});
    ASSERT_TRUE(result) << c.body;
    EXPECT_EQ(result->text, c.text) << c.body;
    EXPECT_TRUE(result->success);
  }
}

TEST(VerifyRun, passes_arguments_unchanged_and_stdin_is_empty) {
  test::TempDir dir;
  auto tool = script(dir, "args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; cat; echo end");
  auto result = run({tool, {"two words", "$HOME", "'q'", ";ls", ""}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out, "[two words][$HOME]['q'][;ls][]end\n");
}

TEST(VerifyRun, tells_exit_codes_and_signals_apart) {
  test::TempDir dir;
  auto ok = run({script(dir, "ok", "exit 0"), {}});
  auto three = run({script(dir, "three", "echo refused >&2; exit 3"), {}});
  auto killed = run({script(dir, "killed", "echo partial; kill -KILL $$"), {}});
  ASSERT_TRUE(ok && three && killed);
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->exit_code, 0);
  EXPECT_FALSE(three->success);
  EXPECT_EQ(three->exit_code, 3);
  EXPECT_EQ(three->text, "\nrefused\n");
  EXPECT_FALSE(killed->success);
  EXPECT_EQ(killed->exit_code, std::nullopt);
  EXPECT_EQ(killed->signal, SIGKILL);
  EXPECT_EQ(killed->out, "partial\n");
}

TEST(VerifyRun, a_program_that_cannot_start_is_an_internal_failure_naming_it) {
  test::TempDir dir;
  auto missing = run({dir / "no such tool", {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::internal);
  EXPECT_EQ(missing.error().message(), "Something went wrong: could not run \"" + (dir / "no such tool").string() +
                                           "\": No such file or directory");

  std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
  auto denied = run({dir / "not-executable", {}});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(),
            "Something went wrong: could not run \"" + (dir / "not-executable").string() + "\": Permission denied");
}

TEST(VerifyRun, the_start_error_is_there_on_its_own_too) {
  test::TempDir dir;
  auto missing = run_program({dir / "no such tool", {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  // A bare name is looked up in PATH, as a shell would.
  auto found = run_program({"true", {}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->success);
}

TEST(VerifyRun, a_tool_past_its_time_limit_is_stopped_with_what_it_started) {
  test::TempDir dir;
  // The tool starts a helper of its own, as a shell script does, and both would run for minutes.
  // Once the helper runs and the line is written, the tool notes that it is under way.
  auto tool = script(dir, "hangs", "sleep 600 & echo $! > \"$0.helper\"; echo started; : > \"$0.under-way\"; wait");
  // The stop is what is tested, so the first limit is short. A tool stopped before it was under
  // way, as a busy machine may make it, shows nothing about what it started; the run is repeated
  // with a longer limit, and the last run is judged whatever happened.
  const std::pair<std::chrono::milliseconds, std::string> limits[] = {
      {std::chrono::milliseconds(500), "0.5"}, {std::chrono::seconds(5), "5"}, {std::chrono::seconds(30), "30"}};
  for (size_t i = 0; i < std::size(limits); ++i) {
    const auto& [limit, seconds] = limits[i];
    SCOPED_TRACE(seconds);
    std::filesystem::remove(dir / "hangs.helper");
    std::filesystem::remove(dir / "hangs.under-way");
    testing::internal::CaptureStderr();
    auto result = run({tool, {}, limit});
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result->timed_out);
    EXPECT_FALSE(result->success);
    EXPECT_EQ(result->signal, SIGKILL);
    EXPECT_EQ(logged,
              "[hub] " + quoted_program(tool) + " did not finish within " + seconds + " seconds and was stopped.\n");
    std::ifstream helper_pid(dir / "hangs.helper");
    pid_t helper = 0;
    helper_pid >> helper;
    if (helper > 0) {
      EXPECT_TRUE(test::wait_until_gone(helper));
    }
    if (!std::filesystem::exists(dir / "hangs.under-way") && i + 1 < std::size(limits)) continue;
    EXPECT_EQ(result->out, "started\n");
    EXPECT_GT(helper, 0);
    break;
  }
}

TEST(VerifyRun, quoted_program_escapes_special_characters) {
  EXPECT_EQ(quoted_program("/usr/sbin/spctl"), "\"/usr/sbin/spctl\"");
  EXPECT_EQ(quoted_program("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\"");
}

TEST(VerifyRun, large_output_on_both_streams_does_not_deadlock) {
  test::TempDir dir;
  // Both streams far beyond a pipe's buffer, written interleaved.
  auto tool = script(dir, "loud",
                     "i=0; while [ $i -lt 2000 ]; do "
                     "printf '%0500d\\n' $i; printf '%0500d\\n' $i >&2; i=$((i+1)); done");
  auto result = run({tool, {}});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->out.size(), 2000u * 501);
  EXPECT_EQ(result->err.size(), 2000u * 501);
  EXPECT_EQ(result->text.size(), 2u * 2000 * 501 + 1);
}

// spctl and pkgutil fakes that print canned texts and log their arguments.
struct FakeTools {
  test::TempDir dir;
  platform::ToolPaths tools = platform::ToolPaths::in_directory(dir.path());

  void spctl(const std::string& body) { script(dir, "spctl", "echo \"$@\" >> \"$0.args\"\n" + body); }
  void pkgutil(const std::string& body) { script(dir, "pkgutil", "echo \"$@\" >> \"$0.args\"\n" + body); }
  std::string args(const std::string& tool) { return text_of(dir / (tool + ".args")); }
  // A package in the tools' folder, with the bytes given.
  std::filesystem::path package(const std::string& bytes = "package bytes") {
    std::ofstream(dir / "p.pkg") << bytes;
    return dir / "p.pkg";
  }

  static std::string text_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

constexpr const char* kGoodChain =
    "cat <<'EOF'\nPackage \"p.pkg\":\n   Status: signed\n   Certificate Chain:\n"
    "    1. Developer ID Installer: KAVRO Labs (KVR7LABS42)\n    2. Root\nEOF";

// Both tools get the path that reaches the file the Hub holds open, and read that very file
// through it even after another file has taken its name.
TEST(VerifyInstaller, runs_both_tools_with_the_exact_arguments_on_the_held_file) {
  FakeTools fake;
  const std::string read_last = "for last; do :; done; cat \"$last\" > \"$0.read\"\n";
  fake.spctl(read_last +
             "echo 'p.pkg: accepted' >&2; echo 'source=Developer ID' >&2; "
             "echo 'origin=Developer ID Installer: KAVRO Labs (KVR7LABS42)' >&2");
  fake.pkgutil(read_last + kGoodChain);
  test::HeldPackage held(fake.package());
  ASSERT_TRUE(held.is_open());
  std::filesystem::remove(fake.dir / "p.pkg");
  fake.package("planted bytes");
  auto result = verify_installer(fake.tools, held.file, "KVR7LABS42");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->team_id, "KVR7LABS42");
  EXPECT_EQ(result->origin, "Developer ID Installer: KAVRO Labs (KVR7LABS42)");
  const std::string path = held.file.path.string();
  EXPECT_EQ(fake.args("spctl"), "--assess --type install --verbose=4 --ignore-cache --no-cache " + path + "\n");
  EXPECT_EQ(fake.args("pkgutil"), "--check-signature " + path + "\n");
  EXPECT_EQ(FakeTools::text_of(fake.dir / "spctl.read"), "package bytes");
  EXPECT_EQ(FakeTools::text_of(fake.dir / "pkgutil.read"), "package bytes");
}

TEST(VerifyInstaller, failures_of_the_tools) {
  const std::string refused_prefix = "macOS refused this file: ";
  const std::string refused_suffix = ". It was deleted. This is not something to retry \u2014 please contact support.";
  struct Case {
    const char* name;
    const char* spctl;
    const char* pkgutil;
    std::string message;
    bool pkgutil_runs;
  };
  const Case cases[] = {
      {"refusal with a source", "echo 'p.pkg: rejected' >&2; echo '  source=source=no usable signature ' >&2; exit 3",
       kGoodChain, refused_prefix + "no usable signature" + refused_suffix, false},
      {"refusal without a source", "echo 'p.pkg: rejected'; exit 3", kGoodChain,
       refused_prefix + "it is not signed by a developer macOS trusts" + refused_suffix, false},
      {"refusal by a signal", "kill -TERM $$", kGoodChain,
       refused_prefix + "it is not signed by a developer macOS trusts" + refused_suffix, false},
      {"signature unreadable", "echo 'p.pkg: accepted'", "echo 'Status: no signature'; exit 1",
       "The installer's signature could not be read.", true},
  };
  for (const auto& c : cases) {
    FakeTools fake;
    fake.spctl(c.spctl);
    fake.pkgutil(c.pkgutil);
    test::HeldPackage held(fake.package());
    ASSERT_TRUE(held.is_open()) << c.name;
    auto result = verify_installer(fake.tools, held.file, "KVR7LABS42");
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), ErrorKind::untrusted) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
    EXPECT_EQ(!fake.args("pkgutil").empty(), c.pkgutil_runs) << c.name;
  }
}

// A tool that hangs is stopped at the limit, and that is no judgement on the file: not the
// refusal that a failing tool gives, and the file is left as it was.
TEST(VerifyInstaller, a_tool_past_its_time_limit_is_no_refusal) {
  // Each hanging tool notes when it has got to its hang. Only the hang should meet the limit, so
  // the first limit is short; a run in which a busy machine had the limit stop the tools before
  // that shows nothing and is repeated with a longer limit, and the last run is judged whatever
  // happened.
  const std::pair<std::chrono::milliseconds, std::string> limits[] = {{std::chrono::milliseconds(300), "0.3 seconds"},
                                                                      {std::chrono::seconds(5), "5 seconds"},
                                                                      {std::chrono::seconds(30), "30 seconds"}};
  struct Case {
    const char* name;
    const char* spctl;
    const char* pkgutil;
    const char* hangs;
  };
  const Case cases[] = {
      {"spctl hangs", "echo 'p.pkg: rejected' >&2; : > \"$0.hung\"; exec sleep 600", kGoodChain, "spctl"},
      {"pkgutil hangs", "echo 'p.pkg: accepted'; echo 'source=Developer ID'",
       "echo 'Status: signed'; : > \"$0.hung\"; exec sleep 600", "pkgutil"},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < std::size(limits); ++i) {
      const auto& [limit, text] = limits[i];
      SCOPED_TRACE(std::string(c.name) + " within " + text);
      FakeTools fake;
      fake.spctl(c.spctl);
      fake.pkgutil(c.pkgutil);
      test::HeldPackage held(fake.package());
      ASSERT_TRUE(held.is_open());
      testing::internal::CaptureStderr();
      auto result = verify_installer(fake.tools, held.file, "KVR7LABS42", limit);
      testing::internal::GetCapturedStderr();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), ErrorKind::internal);
      EXPECT_EQ(result.error().message(), "The check of this file did not finish within " + text +
                                              ", so it was stopped. The file was kept; try again.");
      EXPECT_EQ(FakeTools::text_of(fake.dir / "p.pkg"), "package bytes");
      const bool hung = std::filesystem::exists(fake.dir / (std::string(c.hangs) + ".hung"));
      if (!hung && i + 1 < std::size(limits)) continue;
      EXPECT_TRUE(hung) << "the limit stopped a tool before the one that hangs";
      break;
    }
  }
}

TEST(VerifyInstaller, time_limits_read_in_whole_units) {
  using std::chrono::milliseconds;
  const std::pair<milliseconds, std::string> cases[] = {
      {kDefaultTimeLimit, "30 minutes"},        {std::chrono::minutes(1), "1 minute"},
      {std::chrono::seconds(90), "90 seconds"}, {std::chrono::seconds(1), "1 second"},
      {milliseconds(500), "0.5 seconds"},       {milliseconds(1500), "1.5 seconds"},
  };
  for (const auto& [limit, text] : cases) EXPECT_EQ(time_limit_text(limit), text) << limit.count();
}

TEST(VerifyInstaller, a_missing_spctl_is_internal) {
  test::TempDir dir;
  auto tools = platform::ToolPaths::in_directory(dir.path());
  std::ofstream(dir / "p.pkg") << "package bytes";
  test::HeldPackage held(dir / "p.pkg");
  ASSERT_TRUE(held.is_open());
  auto result = verify_installer(tools, held.file, "KVR7LABS42");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::internal);
  EXPECT_EQ(result.error().message(),
            "Something went wrong: could not run \"" + tools.spctl.string() + "\": No such file or directory");
}

}  // namespace
}  // namespace hub::verify
