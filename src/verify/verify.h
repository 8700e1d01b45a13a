#pragma once

// Installer verification: no installer package stays in the staging folder or gets installed
// unless the system's assessment tool accepts it for installation and its signing certificate
// names the maker's team. This module also runs external tools for the install step.
//
// The functions keep no state; they may run on any thread at the same time. `run` and
// `verify_installer` block while their child processes run, so callers keep them off the
// threads that must stay responsive.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "error/error.h"
#include "platform/platform.h"

namespace hub::verify {

// How long a tool may run before it is stopped. Generous: a package of many gigabytes is read
// whole by the signature checks and the expansion; only a tool that hangs meets the limit.
inline constexpr std::chrono::milliseconds kDefaultTimeLimit = std::chrono::minutes(30);

// A program and its arguments. It is started directly, never through a shell.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::chrono::milliseconds time_limit = kDefaultTimeLimit;
  // Descriptors of the Hub that the program inherits at their own numbers, so that paths made by
  // platform::path_of_open reach, in the program, what the Hub holds open. No other descriptor of
  // the Hub is passed on.
  std::vector<int> inherit = {};
  // The open folder the program starts in, so that relative names in its arguments are looked up
  // there and nowhere else; none (-1): the Hub's own working folder.
  int working_folder = -1;
};

struct RunOutput {
  // Standard output, one line feed, then standard error; invalid UTF-8 becomes U+FFFD.
  std::string text;
  // True exactly when the program exited normally with status 0.
  bool success = false;
  // The two streams on their own (decoded the same way), for callers that read just one.
  std::string out;
  std::string err;
  // The exit status when the program exited; the signal's number when a signal ended it.
  std::optional<int> exit_code;
  std::optional<int> signal;
  // True when the program ran past its time limit and was killed.
  bool timed_out = false;
};

// A file the Hub holds open, as a tool reaches it: `path` names it for the tool, and `fd`, when
// not -1, is the descriptor the tool inherits so that `path` (made by platform::path_of_open)
// leads to the very file the Hub opened.
struct HeldFile {
  int fd = -1;
  std::filesystem::path path;
};

struct Verified {
  std::string team_id;  // the signer's team identifier, always the expected one
  std::string origin;   // the assessment's "origin=" identity, else the certificate's leaf identity
};

// Runs the program with standard input empty and the process's own environment and working
// folder, and collects both output streams completely. The program never outlives the thread
// that runs it: it is killed when that thread or the whole Hub ends, and when it runs past its
// time limit (then `timed_out`, and a "[hub] " line says so). Fails only when the program cannot
// be started or waited for, with the system's description of why; a program that fails or is
// killed is a RunOutput with `success` false.
tl::expected<RunOutput, std::string> run_program(const Command& command);

// run_program, its failure as internal "could not run "<program>": <reason>".
Result<RunOutput> run(const Command& command);

// Checks one package file with spctl and then pkgutil and insists that its signer is
// `expected_team_id`. Reads the file only through the tools and never changes or removes it.
// Only a failure of kind `untrusted` judges the file; a tool that could not run or ran past
// `time_limit` fails with kind `internal`, and the file may well be sound.
Result<Verified> verify_installer(const platform::ToolPaths& tools, const HeldFile& package,
                                  std::string_view expected_team_id = build::kExpectedTeamId,
                                  std::chrono::milliseconds time_limit = kDefaultTimeLimit);

// The judgement on the two tools' texts once both succeeded: the certificate's team and the
// assessment's origin must both name `expected_team_id`.
Result<Verified> classify_macos_installer(std::string_view spctl_text, std::string_view pkgutil_text,
                                          std::string_view expected_team_id = build::kExpectedTeamId);

// The rest of the first trimmed line that begins with `key`, trimmed; none when no line does.
std::optional<std::string> value_after(std::string_view text, std::string_view key);

// The first entry of the certificate chain that `pkgutil --check-signature` prints.
std::optional<std::string> leaf_identity(std::string_view text);

// The 10-character team identifier in the last pair of parentheses of a signing identity such
// as "Developer ID Installer: Name (ABCDE12345)".
std::optional<std::string> team_id_in(std::string_view identity);

// A time limit as messages give it: "30 minutes", "1 second", "0.5 seconds".
std::string time_limit_text(std::chrono::milliseconds limit);

// The program name as it appears in messages: in double quotes, special characters escaped.
std::string quoted_program(const std::filesystem::path& program);

}  // namespace hub::verify
