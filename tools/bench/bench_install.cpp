// Installs one package with the Hub's own install code and reports the time taken, for
// scripts/bench-install.sh.
//
//   hub-bench-install --home DIR --package FILE --slug SLUG
//
// HOME is DIR for the whole run. The package is first copied into the staging folder under its
// SHA-256 name (not timed, and skipped when that copy is there already); then install_product
// runs exactly as the command does: under the install lock, verified again, expanded, checked,
// placed and recorded.

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "home_only.h"
#include "install/install.h"
#include "staging/staging.h"
#include "support/sha256.h"

namespace {

using namespace hub;

using bench::HomeOnly;

int usage() {
  std::fprintf(stderr, "usage: hub-bench-install --home DIR --package FILE --slug SLUG\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key.rfind("--", 0) != 0) return usage();
    args[key.substr(2)] = argv[i + 1];
  }
  for (const char* key : {"home", "package", "slug"}) {
    if (!args.count(key)) return usage();
  }
  HomeOnly env(args["home"]);
  const platform::ToolPaths tools = platform::ToolPaths::for_this_build();

  auto sha = support::sha256_file_hex(args["package"]);
  auto staging = staging::staging_dir(env);
  if (!sha || !staging) {
    std::fprintf(stderr, "could not stage the package\n");
    return 1;
  }
  const auto staged = *staging / (*sha + ".pkg");
  std::error_code ec;
  if (!std::filesystem::exists(staged, ec)) std::filesystem::copy_file(args["package"], staged, ec);
  if (ec) {
    std::fprintf(stderr, "could not stage the package: %s\n", ec.message().c_str());
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  auto installed =
      install::install_product(install::INSTALL_LOCK, install::Services{env, tools}, args["slug"], "instrument", *sha);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!installed) {
    std::fprintf(stderr, "install: %s\n", installed.error().message().c_str());
    return 1;
  }
  std::printf("seconds=%.3f bundles=%zu\n", seconds, installed->bundles.size());
  return 0;
}
