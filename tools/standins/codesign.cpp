// Linux stand-in for the system's code-signing tool, verification only:
//   codesign --verify [--strict] [--deep] [--verbose[=N]] [-R REQUIREMENT] BUNDLE
// Exit 0 when the bundle's signature is valid, made by a certificate this build trusts, and the
// requirement holds; 1 when the signature is missing or broken; 3 when the requirement fails.
// --strict also refuses a bundle with anything but Contents at its top or a symbolic link that
// leads out of it; --deep also verifies the bundles nested in its code folders (see
// code_signature.h). The requirement applies to the bundle named, as with the real tool.
// REQUIREMENT is a requirement text after "=", made of clauses joined by "and": "anchor apple
// generic" (the signer chains to the trusted root, which this tool always demands) and
// 'certificate leaf[subject.OU] = "TEAMID"' (the signer's team).

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "code_signature.h"

namespace {

int usage() {
  std::fputs("usage: codesign --verify [--strict] [--deep] [-R =REQUIREMENT] BUNDLE\n", stderr);
  return 2;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct Requirement {
  std::optional<std::string> team;
};

// Splits at " and " outside double quotes.
std::vector<std::string> clauses_of(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    if (!quoted && text.substr(i).starts_with(" and ")) {
      out.emplace_back(trim(current));
      current.clear();
      i += 4;
      continue;
    }
    current.push_back(text[i]);
  }
  out.emplace_back(trim(current));
  return out;
}

std::optional<Requirement> parse_requirement(std::string_view text) {
  if (!text.starts_with("=")) return std::nullopt;
  static const std::regex kLeafOu(R"re(certificate\s+leaf\s*\[\s*subject\.OU\s*\]\s*=\s*"?([^"]*)"?)re");
  Requirement requirement;
  for (const auto& clause : clauses_of(text.substr(1))) {
    std::smatch match;
    if (clause == "anchor apple generic" || clause == "anchor apple") continue;
    if (std::regex_match(clause, match, kLeafOu)) {
      requirement.team = match[1].str();
      continue;
    }
    return std::nullopt;
  }
  return requirement;
}

std::string_view problem(standins::SignatureStatus status) {
  switch (status) {
    case standins::SignatureStatus::not_signed:
      return "code object is not signed at all";
    case standins::SignatureStatus::damaged:
      return "bundle format unrecognized, invalid, or unsuitable";
    case standins::SignatureStatus::modified:
      return "a sealed resource is missing or invalid";
    case standins::SignatureStatus::untrusted:
      return "the signing certificate is not trusted";
    case standins::SignatureStatus::wrong_kind:
      return "the signing certificate may not sign code";
    case standins::SignatureStatus::valid:
      break;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  bool verify = false;
  auto strictness = standins::Strictness::lax;
  auto nested = standins::NestedCode::unchecked;
  int verbose = 0;
  std::optional<std::string> requirement_text;
  std::string bundle;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--verify" || arg == "-v") {
      verify = true;
    } else if (arg == "--strict") {
      strictness = standins::Strictness::strict;
    } else if (arg == "--deep") {
      nested = standins::NestedCode::verified;
    } else if (arg == "--verbose") {
      ++verbose;
    } else if (arg.starts_with("--verbose=")) {
      verbose = std::atoi(argv[i] + 10);
    } else if (arg == "-R" || arg == "--test-requirement") {
      if (++i == argc) return usage();
      requirement_text = argv[i];
    } else if (arg.starts_with("-R=") || arg.starts_with("--test-requirement=")) {
      requirement_text = std::string(arg.substr(arg.find('=') + 1));
    } else if (arg.starts_with("-") || !bundle.empty()) {
      return usage();
    } else {
      bundle = arg;
    }
  }
  if (!verify || bundle.empty()) return usage();

  Requirement requirement;
  if (requirement_text) {
    auto parsed = parse_requirement(*requirement_text);
    if (!parsed) {
      std::fprintf(stderr, "%s: unsupported requirement: %s\n", argv[0], requirement_text->c_str());
      return 1;
    }
    requirement = *parsed;
  }

  std::error_code ec;
  if (!std::filesystem::exists(bundle, ec)) {
    std::fprintf(stderr, "%s: No such file or directory\n", bundle.c_str());
    return 1;
  }
  auto check = standins::check_bundle(bundle, standins::trust_anchors(), strictness, nested);
  if (check.status != standins::SignatureStatus::valid) {
    std::fprintf(stderr, "%s: %s\n", bundle.c_str(), std::string(problem(check.status)).c_str());
    if (verbose > 0 && !check.detail.empty()) std::fprintf(stderr, "%s\n", check.detail.c_str());
    return 1;
  }
  if (requirement.team && check.chain.front().org_unit != *requirement.team) {
    std::fprintf(stderr, "%s: valid on disk\n", bundle.c_str());
    std::fprintf(stderr, "%s: does not satisfy its designated Requirement\n", bundle.c_str());
    std::fputs("test-requirement: code failed to satisfy specified code requirement(s)\n", stderr);
    return 3;
  }
  if (verbose > 0) {
    std::fprintf(stderr, "%s: valid on disk\n", bundle.c_str());
    std::fprintf(stderr, "%s: satisfies its Designated Requirement\n", bundle.c_str());
    if (requirement_text) std::fprintf(stderr, "%s: explicit requirement satisfied\n", bundle.c_str());
  }
  return 0;
}
