// Linux stand-in for the system's assessment tool, for installer packages only:
//   spctl --assess --type install [--verbose[=N]|-v...] [--ignore-cache] [--no-cache] PACKAGE
// Like the real tool it reports on standard error: "PACKAGE: accepted" with "source=" and
// "origin=" lines (exit 0), or "PACKAGE: rejected" with a "source=" line giving the reason (exit 3).

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "code_signature.h"

namespace {

int usage() {
  std::fputs("usage: spctl --assess --type install [--verbose[=N]] [--ignore-cache] [--no-cache] PACKAGE\n", stderr);
  return 2;
}

std::string_view reason(standins::SignatureStatus status) {
  switch (status) {
    case standins::SignatureStatus::not_signed:
      return "no usable signature";
    case standins::SignatureStatus::damaged:
      return "the file is damaged or is not an installer package";
    case standins::SignatureStatus::modified:
      return "invalid signature (the package was modified after it was signed)";
    case standins::SignatureStatus::untrusted:
      return "the signing certificate is not trusted";
    case standins::SignatureStatus::wrong_kind:
      return "the signing certificate is not for installer packages";
    case standins::SignatureStatus::valid:
      break;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  bool assess = false, install = false;
  int verbose = 0;
  std::string package;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--assess" || arg == "-a") {
      assess = true;
    } else if (arg == "--type" || arg == "-t") {
      if (++i == argc || std::string_view(argv[i]) != "install") return usage();
      install = true;
    } else if (arg == "--verbose" || arg == "-v") {
      ++verbose;
    } else if (arg.starts_with("--verbose=")) {
      verbose = std::atoi(argv[i] + 10);
    } else if (arg == "--ignore-cache" || arg == "--no-cache") {
      // Nothing is cached here.
    } else if (arg.starts_with("-") || !package.empty()) {
      return usage();
    } else {
      package = arg;
    }
  }
  if (!assess || !install || package.empty()) return usage();

  std::error_code ec;
  if (!std::filesystem::exists(package, ec)) {
    std::fprintf(stderr, "%s: No such file or directory\n", package.c_str());
    return 1;
  }
  auto check = standins::check_package(package, standins::trust_anchors());
  if (check.status != standins::SignatureStatus::valid) {
    std::fprintf(stderr, "%s: rejected\n", package.c_str());
    if (verbose > 0) std::fprintf(stderr, "source=%s\n", std::string(reason(check.status)).c_str());
    return 3;
  }
  std::fprintf(stderr, "%s: accepted\n", package.c_str());
  if (verbose > 0) std::fputs("source=Developer ID\n", stderr);
  if (verbose > 1) std::fprintf(stderr, "origin=%s\n", check.chain.front().common_name.c_str());
  return 0;
}
