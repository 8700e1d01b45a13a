#pragma once

// Signatures as the Linux stand-ins make and check them. A signature is a CMS SignedData (DER)
// that embeds its signed content: a manifest of what it covers, made by the signing tool and
// made again by the checking tool from what is on disk; the two must match byte for byte.
//   - A package's manifest lists every member but the signature, with its SHA-256 and size.
//   - A bundle's manifest lists every folder, file (SHA-256, size, executable bit) and link in the
//     bundle, except the signature file Contents/_CodeSignature/CodeSignature and its folder.
// A valid signature also needs a certificate chain from the signer up to the trust anchors of
// this build (the development signing root, never the system's store), a leaf allowed to sign
// code, and a leaf of the right kind: "Developer ID Installer: " for packages and "Developer ID
// Application: " for bundles. The leaf's common name is the identity the tools print, its
// organisational unit the team identifier.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "flat_package.h"

namespace standins {

enum class SignatureStatus { valid, not_signed, damaged, modified, untrusted, wrong_kind };

struct CertificateInfo {
  std::string common_name;
  std::string org_unit;
  std::string not_after;    // "2031-01-01 00:00:00 +0000"
  std::string fingerprint;  // SHA-256, upper-case hex pairs separated by blanks
};

struct SignatureCheck {
  SignatureStatus status = SignatureStatus::not_signed;
  std::string detail;                  // why, for the tools' messages
  std::vector<CertificateInfo> chain;  // leaf first; filled when the chain could be built
};

// The trust anchors compiled into the stand-ins.
std::filesystem::path trust_anchors();

SignatureCheck check_package(const std::filesystem::path& package, const std::filesystem::path& anchors);

// Strict verification also holds the bundle's layout to stricter rules: nothing but Contents at
// its top, and no symbolic link that leads out of it.
enum class Strictness { lax, strict };
// Nested code is bundles in Contents/Frameworks, PlugIns, Helpers and XPCServices. Verified, each
// must carry a valid signature of its own (with the same strictness, and its own nested code);
// unchecked, it counts only as files under the outer bundle's seal.
enum class NestedCode { unchecked, verified };

SignatureCheck check_bundle(const std::filesystem::path& bundle, const std::filesystem::path& anchors,
                            Strictness strictness, NestedCode nested);

// A signing identity: PREFIX.key (private key) and PREFIX.pem (the leaf, optionally followed by
// the certificates above it).
class Identity {
 public:
  static Expected<Identity> load(const std::filesystem::path& prefix);
  Expected<std::string> sign(const std::string& content) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

std::string package_manifest(const std::vector<MemberDigest>& members);
Expected<std::string> bundle_manifest(const std::filesystem::path& bundle);
std::filesystem::path bundle_signature_path(const std::filesystem::path& bundle);

// Signs a bundle in place, replacing an earlier signature.
Expected<void> sign_bundle(const std::filesystem::path& bundle, const Identity& identity);

}  // namespace standins
