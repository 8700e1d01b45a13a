/*
 * Makes an Ed25519 key pair and a random 8-byte key id when constructed, then writes them out in
 * the same text layout a minisign verifier reads. Each Base64 line is a two-letter algorithm tag,
 * the key id, and then the key or signature bytes. `sign` signs the data, or its BLAKE2b hash, and
 * then signs that signature together with the trusted comment using the same key. `with_key_id_of`
 * yields a signer whose id matches another's while its key differs.
 */
#pragma once

// Minisign key pairs and signatures made in-process with libsodium, for tests of the update
// signature check: the public-key file, and signature files in both the legacy and the prehashed
// form, each with its signed trusted comment.

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace hub::test {

// The buffer is sized by sodium_base64_ENCODED_LEN, which counts the closing NUL. For 3 bytes that
// is 5, and the resize trims it to the 4 written characters.
inline std::string base64(const void* data, size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), size,
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

inline std::string base64(std::string_view text) {
  return base64(text.data(), text.size());
}

class MinisignSigner {
 public:
  enum class Form { legacy, prehashed };

  // Aborts rather than throws when libsodium cannot start, so a test never runs with an unset key.
  MinisignSigner() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }

  // Another key that claims this signer's key id.
  MinisignSigner with_key_id_of(const MinisignSigner& other) const {
    // Default construction gives `forged` its own fresh key pair, and only the id is copied over.
    // Its signatures therefore name `other`'s key id but do not verify under `other`'s public key.
    MinisignSigner forged;
    forged.key_id_ = other.key_id_;
    return forged;
  }

  std::string key_id_hex() const {
    uint64_t number = 0;
    // Byte 0 of the id is the lowest, so the bytes 01 02 00 00 00 00 00 00 print as
    // 0000000000000201.
    for (size_t i = 0; i < 8; ++i) number |= static_cast<uint64_t>(key_id_[i]) << (8 * i);
    return fmt::format("{:016X}", number);
  }

  std::string public_key_file() const {
    // 2 tag bytes, 8 id bytes and 32 public-key bytes, 42 bytes in all, before Base64.
    std::vector<unsigned char> line = {'E', 'd'};
    line.insert(line.end(), key_id_.begin(), key_id_.end());
    line.insert(line.end(), public_key_.begin(), public_key_.end());
    return fmt::format("untrusted comment: minisign public key {}\n{}\n", key_id_hex(),
                       base64(line.data(), line.size()));
  }
  // The configured form: the whole public-key file in Base64.
  std::string public_key_base64() const { return base64(public_key_file()); }

  // The default is the prehashed form, with a trusted comment holding a fixed timestamp and file
  // name.
  std::string sign(std::string_view data, Form form = Form::prehashed,
                   std::string_view trusted_comment = "timestamp:1700000000\tfile:update.tar.gz") const {
    std::vector<unsigned char> message(data.begin(), data.end());
    if (form == Form::prehashed) {
      // Prehashed: the message becomes the unkeyed 64-byte BLAKE2b hash of `data`, and the line is
      // tagged "ED". Legacy signs `data` itself, tagged "Ed".
      message.assign(crypto_generichash_BYTES_MAX, 0);
      crypto_generichash(message.data(), message.size(), reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
    }
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_key_.data());
    std::vector<unsigned char> line = {'E', static_cast<unsigned char>(form == Form::prehashed ? 'D' : 'd')};
    line.insert(line.end(), key_id_.begin(), key_id_.end());
    line.insert(line.end(), signature.begin(), signature.end());
    // The global signature covers the 64 signature bytes followed by the trusted comment, so
    // changing either one breaks it.
    std::vector<unsigned char> global(signature.begin(), signature.end());
    global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
    std::array<unsigned char, crypto_sign_BYTES> global_signature{};
    crypto_sign_detached(global_signature.data(), nullptr, global.data(), global.size(), secret_key_.data());
    // Four lines: untrusted comment, signature line, trusted comment, and global signature.
    return fmt::format("untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
                       base64(line.data(), line.size()), trusted_comment,
                       base64(global_signature.data(), global_signature.size()));
  }

 private:
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
  std::array<unsigned char, 8> key_id_{};
};

}  // namespace hub::test
