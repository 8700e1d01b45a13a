#pragma once

// The Hub's HTTPS client, on libcurl. All libcurl use of the Hub lives in client.cpp.
//
// A Client holds fixed settings (time-outs, redirect policy, trust, headers sent with every
// request) and sends any number of requests, from any number of threads at once: each request
// runs on an easy handle of its own. Requests block the calling thread until the answer has been
// handled or the transfer failed; call them from workers only.
//
// The answer is streamed: `perform` hands the final answer's status and headers to one handler
// and its body, chunk by chunk, to another; either may stop the transfer early, which is not a
// failure. Failures come back as HttpFailure values, sorted by the phase they happened in, for
// HubError::from.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "error/error.h"
#include "platform/platform.h"

namespace hub::http {

inline constexpr std::string_view kUserAgent = "KAVRO-Hub/0.1.11";

enum class Method { get, post };

struct Header {
  std::string name;
  std::string value;
};

// An address as libcurl's own URL parser reads it. A request that carries one is sent to exactly
// this parsed address, so a check made on its parts holds for the connection that follows (the
// text of an address can be read differently by a hand-written test and by libcurl).
class ParsedUrl {
 public:
  // None when libcurl refuses the text.
  static std::optional<ParsedUrl> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }
  // As written: letter case is kept.
  const std::string& host() const { return host_; }
  // None when the address names no port.
  const std::optional<std::string>& port() const { return port_; }
  bool has_user_info() const { return has_user_info_; }
  // The same address without its user name and password, which libcurl would otherwise send as
  // credentials.
  ParsedUrl without_user_info() const;
  // The whole address as libcurl writes it back.
  std::string text() const;

  struct Handle;

 private:
  friend class Client;
  explicit ParsedUrl(std::shared_ptr<const Handle> handle);
  std::shared_ptr<const Handle> handle_;  // never changed after parsing; a transfer uses a copy
  std::string scheme_;
  std::string host_;
  std::optional<std::string> port_;
  bool has_user_info_ = false;
};

struct Request {
  Method method = Method::get;
  std::string url;
  std::vector<Header> headers;
  // Sent as is. A POST without a body sends an empty one; a GET never carries one.
  std::optional<std::string> body;
};

// The status and headers of the answer that was used (after redirects).
struct ResponseHead {
  uint16_t status = 0;
  std::vector<Header> headers;  // names in lower case, in the order received
  // The value of the first header with that (lower-case) name, none when absent.
  std::optional<std::string> header(std::string_view lower_name) const;
};

struct Response {
  ResponseHead head;
  std::string body;  // the raw bytes
};

// What a handler wants after seeing part of the answer.
enum class Flow { proceed, stop };

struct Handlers {
  // Called once with the final answer's head before any of its body. May be empty.
  std::function<Flow(const ResponseHead&)> on_head;
  // Called with each piece of the body as it arrives. May be empty (the body is then discarded).
  std::function<Flow(std::string_view)> on_body;
};

// A transfer that ended without a transport failure. `stopped` is true when a handler asked to
// stop; the rest of the answer was then never read.
struct Transfer {
  ResponseHead head;
  bool stopped = false;
};

struct Options {
  std::chrono::milliseconds total_timeout{0};    // the whole request, body included; 0: none
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
  // Fails the request (as a time-out) once this long passed without a byte of the answer, timed
  // from the moment the connection was made and from every piece of the answer since; 0: never.
  // Checked from libcurl's progress callback, which runs at least about once a second.
  std::chrono::milliseconds idle_timeout{0};
  // Redirects followed in a row, only ever to https. 0: a redirect is handed back as the answer.
  long max_redirects = 0;
  std::string user_agent{kUserAgent};
  std::vector<Header> headers;  // sent with every request, before the request's own
  // A PEM bundle that replaces the system trust store (the development bundle holds the system's
  // authorities plus the development one). Empty: the system store.
  std::string ca_file;
  // libcurl CONNECT_TO entries ("host:port:address:port"): connections for a host go elsewhere
  // while the URL, the Host header and the certificate check keep the host name.
  std::vector<std::string> connect_to;
};

class Client {
 public:
  // Fails (as HubError::from of the failure) when libcurl cannot be set up with these settings.
  static Result<std::unique_ptr<Client>> create(Options options);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and streams its final answer to `handlers`.
  tl::expected<Transfer, HttpFailure> perform(const Request& request, const Handlers& handlers) const;
  // The same, sent to `address` exactly as it was parsed; `request.url` only names the request in
  // failure texts.
  tl::expected<Transfer, HttpFailure> perform(const Request& request, const ParsedUrl& address,
                                              const Handlers& handlers) const;

  // Sends `request` and reads the whole answer.
  tl::expected<Response, HttpFailure> send(const Request& request) const;

  const Options& options() const { return options_; }

 private:
  explicit Client(Options options) : options_(std::move(options)) {}
  tl::expected<Transfer, HttpFailure> perform_at(const Request& request, const ParsedUrl* address,
                                                 const Handlers& handlers) const;
  Options options_;
};

// Where the backend is and how it is reached.
struct BackendSettings {
  std::string base_url;  // an https origin without port, path or trailing slash
  std::string api_key;   // sent as the `apikey` header of every backend request
  std::string ca_file;   // see Options::ca_file
  std::string address;   // "127.0.0.1:PORT": where connections to base_url's host go; empty: DNS

  // The build's own values. A development build trusts the development bundle and honours
  // HUB_DEV_BACKEND_ADDRESS; a release build takes nothing from the environment.
  static BackendSettings for_this_build(const platform::Environment& env);

  // The CONNECT_TO entries that send base_url's host (port 443) to `address`; none without one.
  std::vector<std::string> connect_to() const;
};

// Ends every transfer of every client of this process, for good: the ones under way stop at
// libcurl's next progress call (at least about once a second), and later ones fail before they
// connect. Called once, when the application ends, so that no worker is left waiting on the
// network. The failure is of the class `other`, described as cancelled because the application
// is closing.
void cancel_all_transfers();

// The client of every backend request: 20 seconds in all per request, at most 10 redirects,
// the user agent, `apikey` on every request.
Options backend_client_options(const BackendSettings& backend);

}  // namespace hub::http
