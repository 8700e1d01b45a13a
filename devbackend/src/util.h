#pragma once

// Small helpers shared by the devbackend's handlers: randomness, hashing, time text and the
// JSON reply helpers. Nothing here knows about HTTP routing.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "devbackend/server.h"

namespace devbackend {

using Json = nlohmann::ordered_json;

// Hex text of `bytes` bytes from the system's cryptographic generator.
std::string random_hex(std::size_t bytes);
// A UUID of version 4, as the hosted service names users and sessions.
std::string random_uuid();

struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex characters
};
Result<FileDigest> digest_file(const std::filesystem::path& path);

// The name a token is kept under: the SHA-256 of its text, as a service keeps its tokens, so that
// neither memory dumps nor the sessions file hold a token that could be used.
std::string token_key(std::string_view token);

// Why a file could not be read: `missing` when it does not exist.
struct ReadFailure {
  bool missing = false;
  std::string message;
};
tl::expected<std::string, ReadFailure> read_text_file(const std::filesystem::path& path);

// Writes `text` to a temporary file beside `path`, flushed to the disk, then renames it over
// `path`: a reader, or a start after a crash, finds the old content or the new, never a part.
// The file is readable by its owner only.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view text);

// "2026-01-12T09:30:00+00:00", the way the database writes a timestamp with time zone.
std::string iso_time(std::int64_t unix_seconds);

// Percent-encodes everything but unreserved characters, for one path segment of an address.
std::string encode_path_segment(std::string_view text);

// JSON parsed without exceptions; nullopt when the text is not one JSON value.
std::optional<Json> parse_json(std::string_view text);

bool equals_ignoring_case(std::string_view a, std::string_view b);

}  // namespace devbackend
