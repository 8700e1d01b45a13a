#pragma once

// Streaming SHA-256 over OpenSSL. Not thread-safe; one instance per stream.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace hub::support {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  std::array<uint8_t, 32> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string to_hex(const uint8_t* data, size_t size);
std::string sha256_hex(std::string_view data);
// The digest of a whole file, read in chunks; the error is the system's description.
tl::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace hub::support
