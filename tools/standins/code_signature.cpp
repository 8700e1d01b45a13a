#include "code_signature.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

#include "regular_file.h"
#include "sha256_stream.h"

namespace standins {
namespace fs = std::filesystem;
namespace {

// Every manifest starts with this header, so signed content lacking it can never equal a rebuilt
// manifest.
constexpr std::string_view kManifestHeader = "kavro-standin-signature 1\n";
// The leaf's common name must start with the prefix for its kind. check_package passes the
// installer prefix and check_bundle the application prefix, and a mismatch yields wrong_kind.
constexpr std::string_view kInstallerPrefix = "Developer ID Installer: ";
constexpr std::string_view kApplicationPrefix = "Developer ID Application: ";
// Far above any real signature, which holds a manifest and a few certificates.
constexpr uint64_t kMaxBundleSignatureBytes = 1 << 20;

// Adapts an OpenSSL free function to unique_ptr, so each object below is released on every early
// return.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

// Frees every certificate as well as the stack. It is used for stacks from get1 calls, which hand
// the caller a reference to each certificate, and for the certificates Identity read from PEM.
void free_cert_stack(STACK_OF(X509) * s) {
  sk_X509_pop_free(s, X509_free);
}
using CertStack = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), free_cert_stack>>;
// A stack that does not own its certificates.
void free_stack_only(STACK_OF(X509) * s) {
  // CMS_get0_signers leaves its certificates owned by the CMS object, so only the stack itself is
  // freed.
  sk_X509_free(s);
}
using BorrowedCerts = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), free_stack_only>>;

// Takes the earliest queued error and clears the rest, so a later message does not report a stale
// one.
std::string openssl_problem() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Uses the first entry with that NID. An absent or unconvertible entry gives an empty string
// rather than a failure.
std::string name_entry(X509_NAME* name, int nid) {
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return "";
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
  if (len < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

// not_after stays empty when the time cannot be converted. Each digest byte becomes two upper-case
// hex digits joined by blanks, so bytes 0x0A and 0xFF give "0A FF".
CertificateInfo describe(X509* cert) {
  CertificateInfo info;
  info.common_name = name_entry(X509_get_subject_name(cert), NID_commonName);
  info.org_unit = name_entry(X509_get_subject_name(cert), NID_organizationalUnitName);
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) == 1) {
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &tm);
    info.not_after = text;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  X509_digest(cert, EVP_sha256(), digest, &len);
  for (unsigned int i = 0; i < len; ++i) info.fingerprint += fmt::format("{}{:02X}", i == 0 ? "" : " ", digest[i]);
  return info;
}

// Refused results carry an empty chain, so callers may read chain.front() only after a valid
// status.
SignatureCheck refused(SignatureStatus status, std::string detail) {
  return {status, std::move(detail), {}};
}

// Checks a signature over `expected` (the manifest made again from what is on disk).
SignatureCheck check_signature(const std::string& der, const std::string& expected, const fs::path& anchors,
                               std::string_view leaf_prefix) {
  Bio in(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
  Cms cms(d2i_CMS_bio(in.get(), nullptr));
  if (!cms) return refused(SignatureStatus::modified, "the signature cannot be decoded");

  Store store(X509_STORE_new());
  // Failing to load the anchor file is reported as untrusted, not as a damaged signature.
  if (X509_STORE_load_file(store.get(), anchors.c_str()) != 1) {
    return refused(SignatureStatus::untrusted, fmt::format("no trust anchors at {}", anchors.string()));
  }
  // No purpose is imposed on the chain; permission to sign code is tested on the leaf below
  // instead.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);

  // First the signature itself, then the signer's chain, so a broken signature and an unknown
  // signer are told apart.
  Bio content(BIO_new(BIO_s_mem()));
  // CMS_NO_SIGNER_CERT_VERIFY keeps chain trust out of this step, so a failure here means the
  // signature itself is broken. CMS_BINARY leaves the content bytes untranslated, which the exact
  // comparison below needs.
  if (CMS_verify(cms.get(), nullptr, store.get(), nullptr, content.get(), CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) !=
      1) {
    return refused(SignatureStatus::modified, fmt::format("the signature does not verify: {}", openssl_problem()));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(content.get(), &data);
  // Any change on disk since signing changes the rebuilt manifest, and the comparison is byte for
  // byte.
  if (std::string_view(data, static_cast<size_t>(len)) != expected) {
    return refused(SignatureStatus::modified, "the contents changed after signing");
  }

  BorrowedCerts signers(CMS_get0_signers(cms.get()));
  // Zero signers or more than one are both treated as a modified signature.
  if (!signers || sk_X509_num(signers.get()) != 1) return refused(SignatureStatus::modified, "not exactly one signer");
  X509* leaf = sk_X509_value(signers.get(), 0);  // owned by `cms`

  // Certificates carried in the signature serve only as intermediates; a chain is trusted only
  // when it ends at a certificate from the anchor file.
  CertStack bag(CMS_get1_certs(cms.get()));
  StoreCtx ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, bag.get());
  const bool trusted = X509_verify_cert(ctx.get()) == 1;
  // The error is read at once, while the context still holds the result of this verification.
  const int verify_error = X509_STORE_CTX_get_error(ctx.get());

  SignatureCheck check;
  // A trusted result lists the whole chain with the leaf first, and otherwise only the leaf.
  // Either way front() is the leaf.
  if (trusted) {
    CertStack chain(X509_STORE_CTX_get1_chain(ctx.get()));
    for (int i = 0; i < sk_X509_num(chain.get()); ++i) check.chain.push_back(describe(sk_X509_value(chain.get(), i)));
  } else {
    check.chain.push_back(describe(leaf));
  }
  // The leaf needs an extended key usage extension that includes code signing. A leaf without the
  // extension fails this test.
  const bool code_signing = (X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) != 0 &&
                            (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) != 0;
  const std::string common_name = check.chain.front().common_name;
  // Trust is judged before kind, so an untrusted leaf with the wrong prefix is reported as
  // untrusted.
  if (!trusted) {
    check.status = SignatureStatus::untrusted;
    check.detail = X509_verify_cert_error_string(verify_error);
  } else if (!code_signing || !common_name.starts_with(leaf_prefix)) {
    check.status = SignatureStatus::wrong_kind;
    check.detail = fmt::format("\"{}\" may not sign this kind of code", common_name);
  } else {
    check.status = SignatureStatus::valid;
  }
  return check;
}

// The SHA-256 of a regular file in a bundle, and the size and mode it had when it was opened. A
// link put in its place meanwhile is not followed, and a file that changes size while it is read
// fails.
struct FileDigest {
  std::string sha256;
  uint64_t size = 0;
  mode_t mode = 0;
};

// The file is opened without following links, and its size is taken at open. Reading fewer bytes
// than that size fails instead of hashing a partial file.
Expected<FileDigest> file_digest(const fs::path& path) {
  auto file = RegularFile::open(path, Links::refuse);
  if (!file) return tl::unexpected(std::move(file).error());
  Sha256Stream hash;
  uint64_t total = 0;
  auto read = file->read(file->size(), [&](const char* data, size_t n) -> Expected<void> {
    hash.update(data, n);
    total += n;
    return {};
  });
  if (!read) return tl::unexpected(std::move(read).error());
  if (total != file->size()) return tl::unexpected(fmt::format("{}: changed while it was read", path.string()));
  return FileDigest{hash.finish_hex(), file->size(), file->mode()};
}

// What strict verification adds, after the real tool's --strict, which refuses bundles whose
// layout a lax check lets through: the bundle's top holds its Contents folder and nothing else, and
// every symbolic link in it stays inside the bundle. A link is judged by its text alone, so the
// rule is one the text can settle: a relative target whose ".." components all come first and
// climb no higher than the bundle's top. A ".." after a name is refused even when it looks
// harmless, since the name may itself be a link and ".." would then climb from wherever that
// leads; names before it that are links lead inside, as every link is checked.
bool link_stays_inside(const fs::path& target, size_t folder_depth) {
  // Worked example for a link at Contents/MacOS/run, where folder_depth is 2: "../Resources/x"
  // climbs once and passes, "../../../x" climbs three times and fails, and "a/../b" fails because
  // ".." follows a name. Empty and absolute targets fail outright.
  if (target.empty() || target.is_absolute()) return false;
  size_t climbs = 0;
  bool named = false;
  for (const auto& part : target) {
    if (part == "..") {
      if (named || ++climbs > folder_depth) return false;
    } else if (!part.empty() && part != ".") {
      named = true;
    }
  }
  return true;
}

// Returns the first problem found, or nullopt when the layout passes.
std::optional<std::string> layout_problem(const fs::path& bundle) {
  std::error_code ec;
  for (fs::directory_iterator it(bundle, ec), end; !ec && it != end; it.increment(ec)) {
    // Any top-level entry other than Contents, even a single stray file, is refused.
    if (it->path().filename() != "Contents") {
      return fmt::format("unsealed contents present in the bundle root: {}", it->path().filename().string());
    }
  }
  // symlink_status keeps a link named Contents from passing as the folder.
  if (!ec && !fs::is_directory(fs::symlink_status(bundle / "Contents", ec))) return "the bundle has no Contents folder";
  // The recursive iterator does not descend into linked folders by default, so each link is judged
  // once, by its own text.
  for (fs::recursive_directory_iterator it(bundle, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec) || ec) continue;
    const fs::path rel = it->path().lexically_relative(bundle);
    const auto target = fs::read_symlink(it->path(), ec);
    // The depth is the number of components in rel minus one. For Contents/MacOS/run that is 3
    // minus 1, giving 2.
    if (ec || !link_stays_inside(target, static_cast<size_t>(std::distance(rel.begin(), rel.end())) - 1)) {
      return fmt::format("invalid destination for symbolic link in bundle: {}", rel.generic_string());
    }
  }
  // An error from either walk is reported as a problem instead of letting the bundle pass.
  if (ec) return fmt::format("{}: {}", bundle.string(), ec.message());
  return std::nullopt;
}

// Nested code: bundles directly inside the folders of Contents where a bundle keeps code. Bundles
// elsewhere, such as a skin in Resources, are resources sealed by the bundle that holds them.
// Links are not followed; strict verification keeps them inside the bundle.
constexpr std::array<std::string_view, 4> kNestedCodeFolders = {"Frameworks", "PlugIns", "Helpers", "XPCServices"};
constexpr std::array<std::string_view, 8> kCodeBundleExtensions = {".app",       ".appex",  ".bundle", ".component",
                                                                   ".framework", ".plugin", ".vst3",   ".xpc"};

// Collects only the direct children of the four folders whose names end in a listed extension.
// Linked entries are not counted. Sorting fixes the order, so the same failing bundle is reported
// on every run.
std::vector<fs::path> nested_code(const fs::path& bundle) {
  std::vector<fs::path> found;
  for (const auto folder : kNestedCodeFolders) {
    const fs::path dir = bundle / "Contents" / folder;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) continue;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string extension = it->path().extension().string();
      if (fs::is_directory(it->symlink_status(ec)) &&
          std::find(kCodeBundleExtensions.begin(), kCodeBundleExtensions.end(), extension) !=
              kCodeBundleExtensions.end()) {
        found.push_back(it->path());
      }
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

fs::path trust_anchors() {
  return STANDINS_TRUST_ANCHORS;
}

// Members appear in the order given, so the signer and the checker must list them in the same
// order to match.
std::string package_manifest(const std::vector<MemberDigest>& members) {
  std::string out(kManifestHeader);
  out += "kind package\n";
  for (const auto& m : members) out += fmt::format("member {} {} {}\n", m.sha256, m.size, m.name);
  return out;
}

fs::path bundle_signature_path(const fs::path& bundle) {
  return bundle / "Contents" / "_CodeSignature" / "CodeSignature";
}

Expected<std::string> bundle_manifest(const fs::path& bundle) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(bundle, ec)))
    return tl::unexpected(fmt::format("{}: not a bundle folder", bundle.string()));
  std::vector<fs::path> paths;
  // Every entry, including those inside folders, is listed by its path relative to the bundle.
  // Sorting gives both the signer and the checker the same order.
  for (fs::recursive_directory_iterator it(bundle, ec), end; !ec && it != end; it.increment(ec)) {
    paths.push_back(it->path().lexically_relative(bundle));
  }
  if (ec) return tl::unexpected(fmt::format("{}: {}", bundle.string(), ec.message()));
  std::sort(paths.begin(), paths.end());
  const fs::path signature_dir = "Contents/_CodeSignature";
  const fs::path signature_file = signature_dir / "CodeSignature";

  std::string out(kManifestHeader);
  out += "kind bundle\n";
  for (const auto& rel : paths) {
    // The signature cannot cover itself, so only it and its folder are skipped. Any other file in
    // _CodeSignature is still sealed.
    if (rel == signature_dir || rel == signature_file) continue;
    const std::string name = rel.generic_string();
    // Each entry is one line, so a name containing a newline could pose as a second entry.
    if (name.find('\n') != std::string::npos) return tl::unexpected(fmt::format("{}: unusable name", name));
    struct stat st {};
    // lstat reports a link as a link instead of as what it points to.
    if (::lstat((bundle / rel).c_str(), &st) != 0) return tl::unexpected(fmt::format("{}: cannot be read", name));
    if (S_ISDIR(st.st_mode)) {
      out += fmt::format("dir {}\n", name);
    } else if (S_ISLNK(st.st_mode)) {
      auto target = fs::read_symlink(bundle / rel, ec);
      if (ec || target.string().find('\n') != std::string::npos)
        return tl::unexpected(fmt::format("{}: unreadable link", name));
      // The length prefix marks where the target ends. Target "x y" with name "z" gives "link 3:x
      // y z", which cannot be confused with a different split of that text.
      out += fmt::format("link {}:{} {}\n", target.string().size(), target.string(), name);
    } else if (S_ISREG(st.st_mode)) {
      auto digest = file_digest(bundle / rel);
      if (!digest) return tl::unexpected(digest.error());
      // Only the executable bit is sealed: mode 0755 gives "x" and mode 0644 gives "-".
      out +=
          fmt::format("file {} {} {} {}\n", digest->sha256, digest->size, (digest->mode & 0111) != 0 ? "x" : "-", name);
    } else {
      // FIFOs, sockets and device nodes make the bundle unusable for signing or checking.
      return tl::unexpected(fmt::format("{}: not a file, folder or link", name));
    }
  }
  return out;
}

SignatureCheck check_package(const fs::path& package, const fs::path& anchors) {
  auto scan = scan_package(package);
  // A package that cannot be scanned is damaged rather than unsigned.
  if (!scan) return refused(SignatureStatus::damaged, scan.error());
  if (!scan->signature) return refused(SignatureStatus::not_signed, "no signature");
  return check_signature(*scan->signature, package_manifest(scan->members), anchors, kInstallerPrefix);
}

SignatureCheck check_bundle(const fs::path& bundle, const fs::path& anchors, Strictness strictness, NestedCode nested) {
  std::error_code ec;
  if (!fs::is_directory(bundle, ec)) return refused(SignatureStatus::damaged, "not a bundle folder");
  const auto signature_file = bundle_signature_path(bundle);
  // The signature must be a regular file, not a link, and reading it is capped at
  // kMaxBundleSignatureBytes.
  if (!fs::is_regular_file(fs::symlink_status(signature_file, ec)))
    return refused(SignatureStatus::not_signed, "no signature");
  auto der = read_regular_file(signature_file, Links::refuse, kMaxBundleSignatureBytes);
  if (!der) return refused(SignatureStatus::damaged, der.error());
  auto manifest = bundle_manifest(bundle);
  if (!manifest) return refused(SignatureStatus::modified, manifest.error());
  auto check = check_signature(*der, *manifest, anchors, kApplicationPrefix);
  // Layout and nested code are checked only after the outer signature is valid, so a bundle with
  // both kinds of fault reports its signature.
  if (check.status != SignatureStatus::valid) return check;
  if (strictness == Strictness::strict) {
    if (auto problem = layout_problem(bundle)) return refused(SignatureStatus::damaged, *problem);
  }
  if (nested == NestedCode::verified) {
    for (const auto& inner : nested_code(bundle)) {
      // The first failing inner bundle decides the result: its status is kept and its path is
      // named in the detail.
      auto inner_check = check_bundle(inner, anchors, strictness, nested);
      if (inner_check.status != SignatureStatus::valid) {
        return refused(inner_check.status, fmt::format("In subcomponent: {} ({})", inner.string(), inner_check.detail));
      }
    }
  }
  return check;
}

struct Identity::State {
  Key key;
  Cert leaf;
  CertStack chain;
};

Expected<Identity> Identity::load(const fs::path& prefix) {
  // Both file names come from the prefix, so prefix "dev/id" reads dev/id.key and dev/id.pem.
  const fs::path key_path = prefix.string() + ".key", cert_path = prefix.string() + ".pem";
  auto state = std::make_shared<State>();
  Bio key_bio(BIO_new_file(key_path.c_str(), "r"));
  // When the file cannot be opened, no key is read, and the same error is returned as for an
  // unreadable key.
  if (key_bio) state->key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!state->key) return tl::unexpected(fmt::format("{}: no private key ({})", key_path.string(), openssl_problem()));
  Bio cert_bio(BIO_new_file(cert_path.c_str(), "r"));
  if (cert_bio) state->leaf.reset(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!state->leaf)
    return tl::unexpected(fmt::format("{}: no certificate ({})", cert_path.string(), openssl_problem()));
  state->chain.reset(sk_X509_new_null());
  // Certificates after the leaf form the chain that sign embeds. The loop ends at the first read
  // that fails, normally the end of the file.
  while (X509* more = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr))
    sk_X509_push(state->chain.get(), more);
  ERR_clear_error();  // the end of the file reads as an error
  // The certificate must carry the public half of the loaded key, or the identity is refused.
  if (X509_check_private_key(state->leaf.get(), state->key.get()) != 1) {
    return tl::unexpected(fmt::format("{} does not belong to {}", key_path.string(), cert_path.string()));
  }
  Identity identity;
  identity.state_ = std::move(state);
  return identity;
}

Expected<std::string> Identity::sign(const std::string& content) const {
  Bio in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // Without CMS_DETACHED the content is embedded, which check_signature requires. The leaf and the
  // extra chain certificates travel in the signature, so the checker can build the chain from
  // them.
  Cms cms(CMS_sign(state_->leaf.get(), state_->key.get(), state_->chain.get(), in.get(), CMS_BINARY));
  if (!cms) return tl::unexpected(fmt::format("signing failed: {}", openssl_problem()));
  Bio out(BIO_new(BIO_s_mem()));
  if (i2d_CMS_bio(out.get(), cms.get()) != 1)
    return tl::unexpected(fmt::format("signing failed: {}", openssl_problem()));
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

Expected<void> sign_bundle(const fs::path& bundle, const Identity& identity) {
  const auto signature_file = bundle_signature_path(bundle);
  std::error_code ec;
  // The old signature is removed before the manifest is made, and the _CodeSignature folder it
  // sits in is recreated if missing.
  fs::remove(signature_file, ec);
  fs::create_directories(signature_file.parent_path(), ec);
  if (ec) return tl::unexpected(fmt::format("{}: {}", signature_file.parent_path().string(), ec.message()));
  auto manifest = bundle_manifest(bundle);
  if (!manifest) return tl::unexpected(manifest.error());
  auto der = identity.sign(*manifest);
  if (!der) return tl::unexpected(der.error());
  // The file is written only after signing succeeds. close() flushes the data, so a failed write
  // shows up in the stream state checked next.
  std::ofstream out(signature_file, std::ios::binary | std::ios::trunc);
  out.write(der->data(), static_cast<std::streamsize>(der->size()));
  out.close();
  if (!out) return tl::unexpected(fmt::format("{}: write failed", signature_file.string()));
  return {};
}

}  // namespace standins
