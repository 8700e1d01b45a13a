/*
 * Parses minisign public-key and signature files, each of which may arrive Base64-encoded as a
 * whole, and checks data or a file against them with libsodium. Parsing splits the text into
 * lines, checks each line's prefix and the algorithm bytes, and copies the key id, key or
 * signature out of the strictly decoded Base64 lines. Both checks initialise libsodium once and
 * compare key ids first. They then pass either the raw bytes (legacy form) or their BLAKE2b-512
 * hash (prehashed form) to check_signatures, which verifies the signature and then the global
 * signature.
 */
#include "selfupdate/minisign.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "support/unique_fd.h"

namespace hub::selfupdate {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// One mebibyte per read: the prehashed form hashes each block and drops it, while the legacy form
// appends every block to one buffer.
constexpr size_t kReadBlock = 1 << 20;

bool sodium_ready() {
  // The static runs sodium_init once, under the language's guarantee for function-local statics.
  // Later calls reuse its result; a return of 1 (already initialised) also counts as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Exactly `size` bytes of strict Base64 (standard alphabet, padded, nothing else), or none.
template <size_t N>
std::optional<std::array<uint8_t, N>> decode_exact(std::string_view text) {
  // The three spare bytes let a text that decodes to slightly more than N bytes still decode, so
  // that the length check, not the buffer size, refuses it.
  std::array<uint8_t, N + 3> out{};
  size_t length = 0;
  const char* end = nullptr;
  // Because `end` is passed, a character outside the alphabet stops decoding early instead of
  // failing the call. Comparing `end` with the text's end refuses such trailing text. Example
  // sizes: 42 bytes are 56 characters and 74 bytes are 100.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != N) {
    return std::nullopt;
  }
  std::array<uint8_t, N> exact{};
  std::memcpy(exact.data(), out.data(), N);
  return exact;
}

// Strict Base64 of any length, decoded; none for anything else.
std::optional<std::string> decode_text(std::string_view base64) {
  // An empty text would decode to an empty file, so it is refused here rather than reported later
  // as a malformed one.
  if (base64.empty()) return std::nullopt;
  // Decoded Base64 is never longer than its text, so this buffer always fits the output before it
  // is trimmed to `length`.
  std::string text(base64.size(), '\0');
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), base64.data(), base64.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != base64.data() + base64.size()) {
    return std::nullopt;
  }
  text.resize(length);
  return text;
}

// The lines of a small text file: split at line feeds, a carriage return before one dropped, a
// last line without a line feed kept.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final line feed adds no empty last line. For example, "a\r\nb" gives "a" and "b", "a\n"
  // gives only "a", and "a\n\n" gives "a" and "".
  while (!text.empty()) {
    const size_t at = text.find('\n');
    std::string_view line = text.substr(0, at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return lines;
}

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Reads the file in pieces, handing each to `take`.
template <typename F>
Checked<void> read_pieces(const std::filesystem::path& path, F&& take) {
  // With O_NOFOLLOW, a link as the last path component makes open fail. UniqueFd closes the file
  // on every return below.
  support::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.get() < 0) return tl::unexpected(fmt::format("could not read the archive: {}", errno_text(errno)));
  std::vector<unsigned char> block(kReadBlock);
  for (;;) {
    const ssize_t n = ::read(file.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(fmt::format("could not read the archive: {}", errno_text(errno)));
    if (n == 0) return {};
    // The first error from `take` stops reading and is passed up unchanged.
    if (auto taken = take(block.data(), static_cast<size_t>(n)); !taken) return taken;
  }
}

// This runs before any signature arithmetic, so a file signed with another key gets its own error
// message.
Checked<void> check_key_id(const PublicKey& key, const Signature& signature) {
  if (key.key_id != signature.key_id) {
    return tl::unexpected(std::string("the archive was signed with another key"));
  }
  return {};
}

// The signature over the signed message (the file or its hash), then the one over the signature
// and the trusted comment.
Checked<void> check_signatures(const PublicKey& key, const Signature& signature, const unsigned char* message,
                               size_t size) {
  if (crypto_sign_verify_detached(signature.signature.data(), message, size, key.key.data()) != 0) {
    return tl::unexpected(std::string("the archive's signature does not match it"));
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment, without
  // its prefix or line feed.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) !=
      0) {
    return tl::unexpected(std::string("the signature's trusted comment does not match it"));
  }
  return {};
}

}  // namespace

// The bytes are read little-endian. For example, bytes 01 02 followed by six zeros give 0x0201,
// which key_id_text writes as "0000000000000201".
uint64_t key_id_number(const KeyId& id) {
  uint64_t number = 0;
  for (size_t i = 0; i < id.size(); ++i) number |= static_cast<uint64_t>(id[i]) << (8 * i);
  return number;
}

std::string key_id_text(const KeyId& id) {
  return fmt::format("{:016X}", key_id_number(id));
}

// Whether the comment ends in the key id as a hexadecimal number; the minisign tool writes it
// without leading zeros.
bool ends_in_key_id(std::string_view comment, const KeyId& id) {
  // Only the text after the last blank is read, so "minisign public key 201" yields the digits
  // "201".
  const size_t blank = comment.find_last_of(' ');
  std::string_view digits = blank == std::string_view::npos ? comment : comment.substr(blank + 1);
  if (digits.empty()) return false;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // Once leading zeros are removed, more than 16 digits cannot fit in 64 bits.
  if (digits.size() > 16) return false;
  uint64_t number = 0;
  // Any leftover character, such as a trailing period, fails the end check; hexadecimal letters
  // may be in either case.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number, 16);
  return ec == std::errc() && end == digits.data() + digits.size() && number == key_id_number(id);
}

Checked<PublicKey> PublicKey::from_file_text(std::string_view text) {
  const auto lines = lines_of(text);
  // lines_of drops the final line feed, so two lines plus a trailing '\n' means exactly two
  // terminated lines. An extra blank line yields a third, empty line and is refused.
  if (lines.size() != 2 || text.empty() || text.back() != '\n') {
    return tl::unexpected(std::string("the public key is not two lines of a minisign public-key file"));
  }
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return tl::unexpected(std::string("the public key's first line is not an untrusted comment"));
  }
  // The 42 bytes hold "Ed", then the 8-byte key id at offset 2, then the 32-byte key at offset 10.
  const auto decoded = decode_exact<42>(lines[1]);
  if (!decoded || (*decoded)[0] != 'E' || (*decoded)[1] != 'd') {
    return tl::unexpected(std::string("the public key's second line is not an Ed25519 minisign key"));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), decoded->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), decoded->data() + 10, key.key.size());
  // This check comes after decoding, because the comment is compared with the key id found in the
  // key line.
  if (!ends_in_key_id(lines[0], key.key_id)) {
    return tl::unexpected(
        fmt::format("the public key's comment does not end in its key id {}", key_id_text(key.key_id)));
  }
  return key;
}

Checked<PublicKey> PublicKey::from_base64_file(std::string_view base64) {
  auto text = decode_text(base64);
  if (!text) return tl::unexpected(std::string("the public key is not Base64 text"));
  return from_file_text(*text);
}

Checked<Signature> Signature::parse(std::string_view text) {
  const auto lines = lines_of(text);
  // Unlike a public-key file, a final line feed is optional here, but a fifth line is refused.
  if (lines.size() != 4) return tl::unexpected(std::string("the signature is not a minisign signature file"));
  if (!lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return tl::unexpected(std::string("the signature's comment lines are missing"));
  }
  const auto decoded = decode_exact<74>(lines[1]);
  // "Ed" marks the legacy form, signed over the bytes themselves, and "ED" the prehashed form,
  // signed over their hash.
  if (!decoded || (*decoded)[0] != 'E' || ((*decoded)[1] != 'd' && (*decoded)[1] != 'D')) {
    return tl::unexpected(std::string("the signature is not an Ed25519 minisign signature"));
  }
  const auto global = decode_exact<64>(lines[3]);
  if (!global) return tl::unexpected(std::string("the signature's trusted comment is not signed"));
  Signature s;
  s.form = (*decoded)[1] == 'D' ? Form::prehashed : Form::legacy;
  std::memcpy(s.key_id.data(), decoded->data() + 2, s.key_id.size());
  std::memcpy(s.signature.data(), decoded->data() + 10, s.signature.size());
  // The comment is stored without its prefix, exactly as the global signature covers it.
  s.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  s.global_signature = *global;
  return s;
}

Checked<Signature> Signature::from_base64_file(std::string_view base64) {
  auto text = decode_text(base64);
  if (!text) return tl::unexpected(std::string("the signature is not Base64 text"));
  return parse(*text);
}

Checked<void> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  if (!sodium_ready()) return tl::unexpected(std::string("the signature library could not be set up"));
  if (auto same = check_key_id(key, signature); !same) return same;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (signature.form == Signature::Form::legacy) return check_signatures(key, signature, bytes, data.size());
  // An unkeyed BLAKE2b hash with crypto_generichash_BYTES_MAX (64) bytes of output is what the
  // prehashed form signs.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
  return check_signatures(key, signature, hash.data(), hash.size());
}

Checked<void> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& path,
                          uint64_t max_legacy_bytes) {
  if (!sodium_ready()) return tl::unexpected(std::string("the signature library could not be set up"));
  if (auto same = check_key_id(key, signature); !same) return same;
  if (signature.form == Signature::Form::legacy) {
    std::vector<unsigned char> whole;
    auto read = read_pieces(path, [&](const unsigned char* data, size_t n) -> Checked<void> {
      // The size is checked before appending, so the buffer never holds more than
      // `max_legacy_bytes`. An archive exactly at the limit is accepted.
      if (whole.size() + n > max_legacy_bytes) {
        return tl::unexpected(std::string("the archive is too large for a legacy signature"));
      }
      whole.insert(whole.end(), data, data + n);
      return {};
    });
    if (!read) return read;
    return check_signatures(key, signature, whole.data(), whole.size());
  }
  crypto_generichash_state state;
  // The output length given here must match the one passed to crypto_generichash_final below.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  auto read = read_pieces(path, [&](const unsigned char* data, size_t n) -> Checked<void> {
    crypto_generichash_update(&state, data, n);
    return {};
  });
  if (!read) return read;
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return check_signatures(key, signature, hash.data(), hash.size());
}

}  // namespace hub::selfupdate
