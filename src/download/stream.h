#pragma once

// The download proper: a checked ticket becomes a verified installer package in the staging
// folder, named by its SHA-256 ("<sha256>.pkg").
//
// `download_ticket` reuses an identical file that is already staged (no transfer, no events), or
// streams the ticket's address into a private partial file while hashing it and reporting
// progress, checks size and hash, renames the file to its staged name and has its signature
// verified. The body is never held in memory as a whole: each piece is size-checked, hashed and
// written as it arrives. On every failure nothing of the failed download stays behind: the
// partial file is deleted, and a staged file that fails verification is deleted too.
//
// Everything here blocks the calling worker (network, disk, child processes); several downloads
// may run at once, each on its own worker. While a body arrives, helper threads of the download
// hash it, write it and write it through to the disk, so that all of these overlap with the
// transfer; they hold a fixed 8 MiB, whatever the file's size, and end before the download
// returns. Progress events are
// handed to the event sink from the download's worker; the sink never blocks. A ticket's address
// never reaches a message or a log line.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "build_config.h"
#include "download/tickets.h"
#include "error/error.h"
#include "http/client.h"
#include "platform/platform.h"
#include "staging/staging.h"
#include "support/json.h"

namespace hub::download {

using Digest = std::array<uint8_t, 32>;

// The process-wide download counter: each download takes the current value as its number and
// adds one in the same atomic step, so partial names never repeat within a process.
extern std::atomic<uint64_t> NEXT_DOWNLOAD;

// Progress events are sent at most once per this many received bytes, plus once at the end.
inline constexpr uint64_t kProgressStep = 262144;
inline constexpr std::string_view kProgressEvent = "download://progress";

// The payload of "download://progress".
struct Progress {
  std::string product_slug;  // the slug the page knows the job by
  uint64_t received = 0;
  uint64_t total = 0;  // the ticket's byte_size
  Component component = Component::plugin;

  // {"product_slug", "received", "total", "component"} in this order.
  json::OJson to_json() const;
};

// The result of a download.
struct Staged {
  std::string product_slug;  // the content slug
  std::string version;
  std::string file_name;
  std::string sha256;
  uint64_t byte_size = 0;
  std::filesystem::path path;
  std::string team_id;
  std::string origin;

  // The eight keys in the order above; `path` with invalid UTF-8 replaced.
  json::OJson to_json() const;
};

// What a download needs of the application. The referenced objects outlive the download.
struct Services {
  const platform::Environment& env;  // finds the staging folder
  platform::EventSink& events;
  const platform::ToolPaths& tools;      // spctl and pkgutil
  const http::BackendSettings& backend;  // the only host a ticket may point at, and how to reach it
  std::string_view expected_team_id = build::kExpectedTeamId;
};

// A product slug: 2 to 48 bytes, each of a-z, 0-9 or "_".
bool is_product_slug(std::string_view slug);

// The partial file's name: "{content_slug}.{pid}.{number}.partial".
std::string partial_name(std::string_view content_slug, uint64_t pid, uint64_t number);

// The settings of the client that fetches a ticket's address: no redirects, 20 seconds to
// connect, 60 seconds without a byte, 24 hours in all, the user agent and no other header (the
// address is pre-signed).
http::Options download_client_options(const http::BackendSettings& backend);

// The digest of "<sha256>.pkg" in the open staging folder `staging_folder` when that is a regular
// file (not a link) of exactly `byte_size` bytes whose content hashes to `sha256`; none otherwise,
// and always none without a valid `sha256`.
std::optional<Digest> cached_digest(int staging_folder, const std::optional<std::string>& sha256, uint64_t byte_size);

// Streams the ticket's address into the file `partial` of the open staging folder, hashing as it
// writes and sending progress events for `product_slug`; returns the digest of exactly byte_size
// bytes. The address must name the backend's host, and the connection goes to exactly the host
// that was checked. `partial` is created anew, exclusively and never through a link: a name that
// is already taken fails the download and is left as it was. On failure the partial file that
// this call created is deleted.
Result<Digest> stream_to_disk(const Services& services, const Ticket& ticket, const staging::Folder& folder,
                              const std::string& partial, std::string_view product_slug, Component component);

// Checks the ticket, then reuses or downloads, stages and verifies the file it describes.
// `content_slug` names the partial file, is the ticket's expected content and becomes
// Staged::product_slug; `product_slug` goes into every progress event. `chosen` is the stored
// choices when the caller read them already (none: read here).
Result<Staged> download_ticket(const Services& services, const Ticket& ticket, std::string_view content_slug,
                               std::string_view product_slug, Component component,
                               const settings::Settings* chosen = nullptr);

}  // namespace hub::download
