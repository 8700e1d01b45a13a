#pragma once

// The local development backend: an HTTPS server on loopback that answers the hosted backend's
// endpoints the Hub uses (authentication, REST layer, download function, pre-signed package
// addresses, public storage) from a demo data file and a folder of package files.
//
// It is a test double. Tests start it in-process on an ephemeral port, steer its faults through
// the methods below (or the same operations under /__admin/ over HTTP), and read back every
// request it received. All methods are thread-safe; none of them blocks on network I/O.

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace devbackend {

template <typename T>
using Result = tl::expected<T, std::string>;

// The host name the Hub's development build uses in BACKEND_URL; ticket addresses carry it.
inline constexpr const char* kPublicHost = "api.kavrohub.test";
// The publishable key every request (except pre-signed and public storage reads) must carry.
inline constexpr const char* kDevApiKey = "dev-publishable-key";

struct Options {
  int port = 0;                               // 0 picks a free port
  std::filesystem::path certs_dir;            // holds server.pem and server.key
  std::filesystem::path data_file;            // demo data (accounts, products, releases)
  std::filesystem::path packages_dir;         // package files named by the data; may be empty
  std::filesystem::path public_dir;           // files under /storage/v1/object/public/; may be empty
  std::string public_host = kPublicHost;
  std::string api_key = kDevApiKey;
  std::int64_t access_token_seconds = 3600;   // expires_in of issued sessions
  std::int64_t ticket_seconds = 600;          // validity of pre-signed package addresses
  // Sessions and their tokens are read from this file at start and written to it after every
  // change, so that they outlive a restart; empty keeps them in memory only.
  std::filesystem::path sessions_file;
  bool log_requests = false;                  // one line per request on standard error
};

// The next `count` requests that match are answered with this reply instead of the real one.
// Matching: `path` exactly, `method` when not empty, and `query_contains` as a substring of the
// raw query string when not empty (for example "grant_type=refresh_token").
struct ScriptedAnswer {
  std::string method;
  std::string path;
  std::string query_contains;
  int count = 1;
  int status = 500;
  std::string body;
  std::string content_type = "application/json";
  int delay_ms = 0;  // wait this long before answering (for client time-outs)
  // Header fields sent with the answer, for example {"Location", "https://..."} for a redirect.
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// A fault of the package transfer, attached to the next `count` tickets issued (for
// `product_slug` only when it is not empty).
struct TransferFault {
  enum class Mode {
    cut,         // send `after_bytes`, then close the connection
    oversize,    // send the file followed by `extra_bytes` more than the ticket says
    stall,       // send `after_bytes`, wait `stall_ms`, then send the rest
    slow,        // wait `chunk_delay_ms` before each chunk of `chunk_bytes`
    redirect,    // answer 302 to `location` (the same address when empty)
    wrong_hash,  // announce a SHA-256 in the ticket that the file does not have
  };
  Mode mode = Mode::cut;
  std::string product_slug;
  int count = 1;
  std::optional<std::uint64_t> after_bytes;  // default: half of the file
  std::uint64_t extra_bytes = 65536;
  int stall_ms = 120000;
  int chunk_delay_ms = 50;
  std::uint64_t chunk_bytes = 65536;
  std::string location;
};

struct ReceivedRequest {
  std::string method;
  std::string path;    // decoded path, without the query
  std::string query;   // raw query string, without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  int status = 0;      // the status it was answered with
  std::string header(std::string_view lower_name) const;  // "" when absent
};

class Server {
 public:
  // Loads the data, hashes the package files, binds 127.0.0.1 and serves on a thread of its own.
  static Result<std::unique_ptr<Server>> start(Options options);
  ~Server();  // stops, interrupting stalled transfers
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void stop();
  int port() const;
  // "https://api.kavrohub.test" (the public host; clients connect it to 127.0.0.1:port()).
  std::string base_url() const;
  // Artifact files named by the data but missing from the packages folder.
  std::vector<std::string> missing_packages() const;

  void script(ScriptedAnswer answer);
  void add_transfer_fault(TransferFault fault);
  bool revoke_refresh_token(std::string_view refresh_token);  // false when unknown
  int revoke_sessions(std::string_view email);                // sessions ended
  int expire_access_tokens(std::string_view email);           // tokens made expired
  void advance_clock(std::chrono::seconds by);
  void set_lifetimes(std::optional<std::int64_t> access_token_seconds,
                     std::optional<std::int64_t> ticket_seconds);
  // Makes a release that the data lists for the product (under "later_releases", or its first
  // release) the current one: the catalogue's latest version and the files that tickets name.
  Result<void> publish(std::string_view product_slug, std::string_view version);
  std::vector<ReceivedRequest> requests() const;
  void clear_requests();
  // Back to the state after start: data and packages read again (the first releases current),
  // sessions (the kept ones too), tickets, faults, scripted answers, the clock offset and the
  // request log cleared.
  Result<void> reset();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

Result<TransferFault::Mode> parse_transfer_mode(std::string_view name);

}  // namespace devbackend
