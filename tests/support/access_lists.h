#pragma once

// Access lists on folders in tests, set with the system's own tool (setfacl, of the Debian
// package acl) as a user or an administrator would set them.

#include <errno.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace hub::test {

// Runs setfacl with `args`; its exit status, 127 when it could not be started.
inline int run_setfacl(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>("setfacl")};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp("setfacl", argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return 127;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Adds the entries `entries` (as setfacl -m takes them, "u:65534:rwx,m::r-x") to the access
// list of `path`; true when they were set.
inline bool set_access_list(const std::filesystem::path& path, const std::string& entries) {
  return run_setfacl({"-m", entries, path.string()}) == 0;
}

// Why access lists cannot be set on folders in `dir`, or "" when they can: a test that needs
// them is skipped with this reason rather than failed.
inline std::string access_lists_unavailable(const std::filesystem::path& dir) {
  if (::getxattr(dir.c_str(), "system.posix_acl_access", nullptr, 0) < 0 && (errno == ENOTSUP || errno == ENOSYS)) {
    return "the file system of " + dir.string() + " keeps no access lists";
  }
  const std::filesystem::path probe = dir / ".access-list-probe";
  std::error_code ec;
  std::filesystem::create_directory(probe, ec);
  const int status = run_setfacl({"-m", "u:65534:rx", probe.string()});
  std::filesystem::remove(probe, ec);
  if (status == 127) return "setfacl is not installed (the Debian package acl)";
  if (status != 0) return "setfacl could not set an access list in " + dir.string();
  return "";
}

}  // namespace hub::test
