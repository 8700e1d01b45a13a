/*
 * Small stateless helpers: random hex and version 4 UUIDs from OpenSSL's generator, SHA-256 keys
 * for tokens and streamed digests of files, whole-file reads that tell a missing file from other
 * failures, atomic file replacement, UTC timestamps, percent-encoding of path segments, JSON
 * parsing without exceptions and ASCII case-insensitive comparison.
 */
#include "util.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>

#include <fmt/format.h>

namespace devbackend {

namespace {

std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first, two lower-case digits per byte: 0xA5 becomes a5.
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0f]);
  }
  return out;
}

}  // namespace

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    // The system generator failing is not something a test double can recover from.
    std::abort();
  }
  return to_hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string random_uuid() {
  std::string hex = random_hex(16);
  // Of the 32 hex digits, index 12 starts the third group and is set to 4, the version; index 16
  // starts the fourth and is mapped by its character code modulo 4 onto 8, 9, a or b: 'c' (99)
  // becomes b and '0' (48) becomes 8.
  hex[12] = '4';
  hex[16] = "89ab"[hex[16] % 4];
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

std::string token_key(std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_size = 0;
  // SHA-256 gives 32 bytes, so each key is 64 hex characters, and the same token always yields the
  // same key, which lets a presented token find its record.
  EVP_Digest(token.data(), token.size(), md.data(), &md_size, EVP_sha256(), nullptr);
  return to_hex(md.data(), md_size);
}

Result<FileDigest> digest_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected(fmt::format("cannot open {}", path.string()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return tl::unexpected(std::string("cannot start SHA-256"));
  }
  std::string buffer(1 << 20, '\0');
  FileDigest digest;
  // Reads in 1 MiB chunks; the last short read sets eof and fail but still has a positive gcount,
  // so it is hashed before the loop ends. An empty file gives size 0.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = in.gcount();
    if (got <= 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got));
    digest.size += static_cast<std::uint64_t>(got);
  }
  // Only badbit means a read error; failbit is set at every normal end of file.
  if (in.bad()) return tl::unexpected(fmt::format("cannot read {}", path.string()));
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_size = 0;
  EVP_DigestFinal_ex(ctx.get(), md.data(), &md_size);
  digest.sha256 = to_hex(md.data(), md_size);
  return digest;
}

tl::expected<std::string, ReadFailure> read_text_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // missing is true only for ENOENT; errors from read, such as EISDIR for a directory, are never
  // reported as missing.
  if (fd < 0) return tl::unexpected(ReadFailure{errno == ENOENT, std::strerror(errno)});
  std::string text;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      ::close(fd);
      return tl::unexpected(ReadFailure{false, std::strerror(err)});
    }
    if (got == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view text) {
  // The process id in the name keeps two processes writing the same path from sharing one
  // temporary file.
  const std::string temporary = fmt::format("{}.{}.tmp", path.string(), ::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(fmt::format("cannot create {}: {}", temporary, std::strerror(errno)));
  std::string error;
  for (std::size_t done = 0; error.empty() && done < text.size();) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote >= 0) {
      done += static_cast<std::size_t>(wrote);
    } else if (errno != EINTR) {
      error = fmt::format("cannot write {}: {}", temporary, std::strerror(errno));
    }
  }
  // Flushed before the rename, so after a crash the renamed file holds its data.
  if (error.empty() && ::fsync(fd) != 0) error = fmt::format("cannot flush {}: {}", temporary, std::strerror(errno));
  ::close(fd);
  if (error.empty() && std::rename(temporary.c_str(), path.c_str()) != 0) {
    error = fmt::format("cannot rename {} to {}: {}", temporary, path.string(), std::strerror(errno));
  }
  if (!error.empty()) {
    ::unlink(temporary.c_str());
    return tl::unexpected(error);
  }
  return {};
}

std::string iso_time(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::array<char, 32> text{};
  // gmtime_r gives UTC, so the offset is written as +00:00; 32 characters hold the 25 this format
  // produces.
  std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return text.data();
}

// Each byte outside A-Z, a-z, 0-9 and - . _ ~ becomes %XX in upper-case hex, so a space becomes
// %20, a slash %2F, and each byte of a multi-byte UTF-8 character gets its own escape.
std::string encode_path_segment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::optional<Json> parse_json(std::string_view text) {
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace devbackend
