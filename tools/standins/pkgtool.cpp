// The project's package and signing tool for development and tests on Linux. It makes flat
// installer packages and signs packages and bundles the way the stand-ins of spctl, pkgutil and
// codesign check them:
//   kavro-pkgtool build --identifier ID --version V --root DIR [--pad-mb N] [--entries FILE]
//                       [--identity PREFIX] OUT.pkg
//   kavro-pkgtool sign --identity PREFIX IN.pkg OUT.pkg
//   kavro-pkgtool sign-bundle --identity PREFIX BUNDLE...
//   kavro-pkgtool tamper [--member NAME] IN.pkg OUT.pkg
// PREFIX names a key and certificate pair PREFIX.key and PREFIX.pem. `build` without an identity
// makes an unsigned package; --pad-mb adds an incompressible padding.bin of N MiB to the payload;
// --entries adds payload members written exactly as FILE lists them (see parse_raw_entries), for
// packages that must be refused.
// `tamper` copies a package with its old signature but one byte of a member (Payload unless
// told otherwise) changed, as an attacker on the way would.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "code_signature.h"

namespace {

int usage() {
  std::fputs(
      "usage: kavro-pkgtool build --identifier ID --version V --root DIR [--pad-mb N] [--entries FILE]\n"
      "                           [--identity PREFIX] OUT.pkg\n"
      "       kavro-pkgtool sign --identity PREFIX IN.pkg OUT.pkg\n"
      "       kavro-pkgtool sign-bundle --identity PREFIX BUNDLE...\n"
      "       kavro-pkgtool tamper [--member NAME] IN.pkg OUT.pkg\n",
      stderr);
  return 2;
}

int failed(const std::string& what) {
  std::fprintf(stderr, "kavro-pkgtool: %s\n", what.c_str());
  return 1;
}

struct Args {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
};

// Options all take one value.
std::optional<Args> parse(int argc, char** argv, int first) {
  Args args;
  for (int i = first; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--")) {
      if (i + 1 == argc) return std::nullopt;
      args.options[std::string(arg.substr(2))] = argv[++i];
    } else {
      args.positional.emplace_back(arg);
    }
  }
  return args;
}

standins::Signer signer_for(const std::optional<standins::Identity>& identity) {
  return
      [identity](const std::vector<standins::MemberDigest>& members) -> standins::Expected<std::optional<std::string>> {
        if (!identity) return std::nullopt;
        auto der = identity->sign(standins::package_manifest(members));
        if (!der) return tl::unexpected(der.error());
        return std::optional<std::string>(std::move(*der));
      };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  auto args = parse(argc, argv, 2);
  if (!args) return usage();
  auto option = [&](const std::string& name) -> std::optional<std::string> {
    auto it = args->options.find(name);
    if (it == args->options.end()) return std::nullopt;
    return it->second;
  };
  std::optional<standins::Identity> identity;
  if (auto prefix = option("identity")) {
    auto loaded = standins::Identity::load(*prefix);
    if (!loaded) return failed(loaded.error());
    identity = std::move(*loaded);
  }

  if (command == "build") {
    auto id = option("identifier"), version = option("version"), root = option("root");
    if (!id || !version || !root || args->positional.size() != 1) return usage();
    standins::PackageSpec spec{*id, *version, *root, 0, {}};
    if (auto pad = option("pad-mb")) spec.pad_bytes = std::strtoull(pad->c_str(), nullptr, 10) << 20;
    if (auto entries = option("entries")) {
      std::ifstream in(*entries, std::ios::binary);
      if (!in) return failed(*entries + ": cannot be read");
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto parsed = standins::parse_raw_entries(text);
      if (!parsed) return failed(parsed.error());
      spec.raw_entries = std::move(*parsed);
    }
    if (auto built = standins::build_package(spec, args->positional[0], signer_for(identity)); !built) {
      return failed(built.error());
    }
    return 0;
  }
  if (command == "sign") {
    if (!identity || args->positional.size() != 2) return usage();
    if (auto signed_ = standins::rewrite_package(args->positional[0], args->positional[1], signer_for(identity));
        !signed_) {
      return failed(signed_.error());
    }
    return 0;
  }
  if (command == "sign-bundle") {
    if (!identity || args->positional.empty()) return usage();
    for (const auto& bundle : args->positional) {
      if (auto signed_ = standins::sign_bundle(bundle, *identity); !signed_) return failed(signed_.error());
    }
    return 0;
  }
  if (command == "tamper") {
    if (args->positional.size() != 2) return usage();
    auto scan = standins::scan_package(args->positional[0]);
    if (!scan) return failed(scan.error());
    auto keep_old = [old = scan->signature](
                        const std::vector<standins::MemberDigest>&) -> standins::Expected<std::optional<std::string>> {
      return old;
    };
    auto changed = standins::rewrite_package(args->positional[0], args->positional[1], keep_old,
                                             option("member").value_or("Payload"));
    if (!changed) return failed(changed.error());
    return 0;
  }
  return usage();
}
