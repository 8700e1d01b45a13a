// Linux stand-in for the system's package tool:
//   pkgutil --check-signature PACKAGE   the signature and certificate chain, as the real tool
//                                       prints them (exit 0 only for a valid, trusted signature)
//   pkgutil --expand-full PACKAGE DIR   PackageInfo, Bom and the unpacked Payload into DIR, which
//                                       must not exist yet

#include <cstdio>
#include <string>
#include <string_view>

#include "code_signature.h"

namespace {

int usage() {
  std::fputs("usage: pkgutil --check-signature PACKAGE\n       pkgutil --expand-full PACKAGE DIR\n", stderr);
  return 2;
}

std::string_view status_text(standins::SignatureStatus status) {
  switch (status) {
    case standins::SignatureStatus::valid:
      return "signed by a developer certificate trusted on this computer";
    case standins::SignatureStatus::not_signed:
      return "no signature";
    case standins::SignatureStatus::damaged:
      return "package is invalid (checksum did not verify)";
    case standins::SignatureStatus::modified:
      return "signature is invalid (the package was modified after it was signed)";
    case standins::SignatureStatus::untrusted:
      return "signed by untrusted certificate";
    case standins::SignatureStatus::wrong_kind:
      return "signed by a certificate that may not sign installer packages";
  }
  return "";
}

int check_signature(const std::string& package) {
  std::error_code ec;
  if (!std::filesystem::exists(package, ec)) {
    std::fprintf(stderr, "Error: %s does not exist\n", package.c_str());
    return 1;
  }
  auto check = standins::check_package(package, standins::trust_anchors());
  std::printf("Package \"%s\":\n", std::filesystem::path(package).filename().c_str());
  std::printf("   Status: %s\n", std::string(status_text(check.status)).c_str());
  if (!check.chain.empty()) {
    std::puts("   Certificate Chain:");
    for (size_t i = 0; i < check.chain.size(); ++i) {
      const auto& cert = check.chain[i];
      if (i > 0) std::puts("       ------------------------------------------------------------------------");
      std::printf("    %zu. %s\n", i + 1, cert.common_name.c_str());
      std::printf("       Expires: %s\n", cert.not_after.c_str());
      std::puts("       SHA256 Fingerprint:");
      // Sixteen byte pairs a line, as the real tool wraps them.
      for (size_t at = 0; at < cert.fingerprint.size(); at += 48) {
        std::printf("           %s\n", cert.fingerprint.substr(at, 47).c_str());
      }
    }
  }
  std::puts("");
  return check.status == standins::SignatureStatus::valid ? 0 : 1;
}

int expand_full(const std::string& package, const std::string& dir) {
  if (auto expanded = standins::expand_package(package, dir); !expanded) {
    std::fprintf(stderr, "Could not expand %s: %s\n", package.c_str(), expanded.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--check-signature") return check_signature(argv[2]);
  if (argc == 4 && std::string_view(argv[1]) == "--expand-full") return expand_full(argv[2], argv[3]);
  return usage();
}
