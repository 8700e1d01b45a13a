#pragma once

// Minisign public keys and signatures, checked the way the minisign tool checks them: an Ed25519
// signature over the file itself (the legacy "Ed" form) or over its BLAKE2b-512 hash (the
// prehashed "ED" form), and a second signature over the first one followed by the trusted
// comment, so that the comment cannot be swapped either. A signature whose key id is not the
// public key's is refused before any arithmetic. Every error is a short lower-case phrase.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace hub::selfupdate {

template <typename T>
using Checked = tl::expected<T, std::string>;

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};

  // The text of a public-key file: an "untrusted comment: " line ending in the key id as 16
  // hexadecimal digits, then the Base64 line of the algorithm, the key id and the key, each line
  // ending in a line feed.
  static Checked<PublicKey> from_file_text(std::string_view text);
  // The same file, Base64-encoded as a whole (the configured form, 152 characters).
  static Checked<PublicKey> from_base64_file(std::string_view base64);
};

struct Signature {
  enum class Form { legacy, prehashed };
  Form form = Form::prehashed;
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};

  // The text of a signature file: an untrusted comment line, the signature line, the trusted
  // comment line and the global signature line.
  static Checked<Signature> parse(std::string_view text);
  // The same file, Base64-encoded as a whole (as an update manifest carries it).
  static Checked<Signature> from_base64_file(std::string_view base64);
};

// The key id as minisign writes it: the 8 bytes read as a little-endian number, in 16 upper-case
// hexadecimal digits.
std::string key_id_text(const KeyId& id);

// Checks that `data` was signed with `key`.
Checked<void> verify(const PublicKey& key, const Signature& signature, std::string_view data);

// Checks that the file at `path` was signed with `key`. The prehashed form reads the file in
// pieces; the legacy form signs the whole file at once, so it is read whole and refused above
// `max_legacy_bytes`.
Checked<void> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& path,
                          uint64_t max_legacy_bytes);

}  // namespace hub::selfupdate
