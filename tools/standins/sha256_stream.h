/*
 * An incremental SHA-256: `update` takes consecutive pieces and `finish_hex` ends the digest as
 * lowercase hex. `sha256_hex` does both for a single buffer.
 */
#pragma once

// SHA-256 over OpenSSL for the stand-ins, which do not link the Hub's core.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace standins {

class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const void* data, size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
  std::string finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &len);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // Each byte gives two digits, high four bits first: 0x3a gives "3a", so 32 bytes give 64
    // characters.
    for (unsigned int i = 0; i < len; ++i) {
      out.push_back(kDigits[digest[i] >> 4]);
      out.push_back(kDigits[digest[i] & 0x0F]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

inline std::string sha256_hex(std::string_view data) {
  Sha256Stream hash;
  hash.update(data.data(), data.size());
  return hash.finish_hex();
}

}  // namespace standins
