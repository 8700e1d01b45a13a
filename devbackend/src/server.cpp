#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "impl.h"

namespace devbackend {

namespace {

// Past this many entries dispatch drops the oldest, so the log never holds more than 20000
// requests.
constexpr std::size_t kMaxLoggedRequests = 20000;

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// httplib adds the peer's and its own address to the headers; they were never sent.
bool is_synthetic_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// Lowers ASCII letters only and passes other bytes through, so logged header names can be matched
// with a lower-case name.
std::string lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The gateway in front of the hosted services refuses requests without the project's key
// before any service sees them.
bool api_key_accepted(const Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  if (!req.has_header("apikey")) {
    reply_json(res, 401,
               Json{{"message", "No API key found in request"},
                    {"hint", "No `apikey` request header or url param was found."}});
    return false;
  }
  // Compared exactly with the configured key; a present but different key gets its own message,
  // still with status 401.
  if (req.get_header_value("apikey") != s.options.api_key) {
    reply_json(res, 401, Json{{"message", "Invalid API key"}, {"hint", "Double check your API key."}});
    return false;
  }
  return true;
}

}  // namespace

// Returns the first match, so a repeated header yields its first value, and an empty string when
// the header is absent. Names are lowered in dispatch, so lower_name must be lower case to match
// anything.
std::string ReceivedRequest::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return {};
}

// The text after the first '?' of the target: /auth/v1/token?grant_type=password gives
// grant_type=password, and a target with no '?' gives an empty string.
std::string query_of(const httplib::Request& req) {
  const auto question = req.target.find('?');
  return question == std::string::npos ? std::string() : req.target.substr(question + 1);
}

void reply_json(httplib::Response& res, int status, const Json& body, const char* content_type) {
  res.status = status;
  res.set_content(body.dump(), content_type);
}

// Real Unix seconds plus the offset that advance_clock accumulates; the caller holds mutex, which
// guards clock_offset.
std::int64_t Server::Impl::now_locked() const {
  const auto real = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return real + clock_offset;
}

// With no Authorization header the default state is kept; a value without a case-insensitive
// "bearer " prefix followed by text, or whose SHA-256 key is not among the access tokens, is
// unknown. A token counts as expired once expires_at is at or before now: with both at 1000 it is
// already expired, which expire_access_tokens relies on.
Bearer Server::Impl::bearer_locked(const httplib::Request& req) const {
  Bearer bearer;
  if (!req.has_header("Authorization")) return bearer;
  const std::string value = req.get_header_value("Authorization");
  bearer.state = Bearer::State::unknown;
  if (value.size() <= 7 || !equals_ignoring_case(value.substr(0, 7), "bearer ")) return bearer;
  const auto it = access_tokens.find(token_key(value.substr(7)));
  if (it == access_tokens.end()) return bearer;
  bearer.account_id = it->second.account_id;
  bearer.session_id = it->second.session_id;
  bearer.state = it->second.expires_at <= now_locked() ? Bearer::State::expired : Bearer::State::valid;
  return bearer;
}

// Returns true when the full wait elapsed and false as soon as stop sets stopping and notifies
// stop_cv, so a delayed answer never holds up shutdown for its whole delay.
bool Server::Impl::pause(int ms) {
  std::unique_lock lock(stop_mutex);
  return !stop_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping.load(); });
}

// The first entry in insertion order whose path matches wins; an empty method or query_contains
// matches anything. The copy is made before the count drops and the entry is erased at zero, so a
// count of 2 serves the next two matching requests.
std::optional<ScriptedAnswer> Server::Impl::take_scripted(const httplib::Request& req,
                                                          std::string_view query) {
  std::scoped_lock lock(mutex);
  for (auto it = scripted.begin(); it != scripted.end(); ++it) {
    if (it->path != req.path) continue;
    if (!it->method.empty() && it->method != req.method) continue;
    if (!it->query_contains.empty() && query.find(it->query_contains) == std::string_view::npos) continue;
    ScriptedAnswer answer = *it;
    if (--it->count <= 0) scripted.erase(it);
    return answer;
  }
  return std::nullopt;
}

// Caller holds mutex. An empty product_slug matches any product; the fault is counted down and
// erased at zero, as in take_scripted.
std::optional<TransferFault> Server::Impl::take_transfer_fault_locked(std::string_view product_slug) {
  for (auto it = transfer_faults.begin(); it != transfer_faults.end(); ++it) {
    if (!it->product_slug.empty() && it->product_slug != product_slug) continue;
    TransferFault fault = *it;
    if (--it->count <= 0) transfer_faults.erase(it);
    return fault;
  }
  return std::nullopt;
}

// Admin paths skip scripting, the key check and the log; a scripted answer overrides every other
// route; signed and public storage paths are answered without an API key. An exception from a
// handler becomes a 500, and the request is logged afterwards with the status it finally got.
void Server::Impl::dispatch(const httplib::Request& req, httplib::Response& res) {
  if (starts_with(req.path, "/__admin/")) {
    handle_admin(*this, req, res);
    return;
  }
  const std::string query = query_of(req);
  try {
    if (auto answer = take_scripted(req, query)) {
      if (answer->delay_ms > 0) pause(answer->delay_ms);
      res.status = answer->status;
      for (const auto& [name, value] : answer->headers) res.set_header(name, value);
      res.set_content(answer->body, answer->content_type);
    } else if (starts_with(req.path, "/storage/v1/object/sign/")) {
      handle_signed_object(*this, req, res);
    } else if (starts_with(req.path, "/storage/v1/object/public/")) {
      handle_public_object(*this, req, res);
    } else if (!api_key_accepted(*this, req, res)) {
      // Answered by the gateway check.
    } else if (starts_with(req.path, "/auth/v1/")) {
      handle_auth(*this, req, res);
    } else if (starts_with(req.path, "/rest/v1/")) {
      handle_rest(*this, req, res);
    } else if (starts_with(req.path, "/functions/v1/")) {
      handle_function(*this, req, res);
    } else {
      reply_json(res, 404, Json{{"message", "no Route matched with those values"}});
    }
  } catch (const std::exception& e) {
    reply_json(res, 500, Json{{"message", fmt::format("devbackend failed: {}", e.what())}});
  }

  // The entry is built without the lock; only the append below takes mutex.
  ReceivedRequest entry;
  entry.method = req.method;
  entry.path = req.path;
  entry.query = query;
  for (const auto& [name, value] : req.headers) {
    if (!is_synthetic_header(name)) entry.headers.emplace_back(lower(name), value);
  }
  entry.body = req.body;
  entry.status = res.status;
  if (options.log_requests) {
    // The query is left out: it carries the pre-signed tokens of package addresses.
    std::fprintf(stderr, "[devbackend] %s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
  }
  std::scoped_lock lock(mutex);
  log.push_back(std::move(entry));
  if (log.size() > kMaxLoggedRequests) log.pop_front();
}

// ---- operations shared by the public API and the admin endpoint ----

void Server::Impl::script(ScriptedAnswer answer) {
  if (answer.count <= 0) return;
  std::scoped_lock lock(mutex);
  scripted.push_back(std::move(answer));
}

void Server::Impl::add_transfer_fault(TransferFault fault) {
  if (fault.count <= 0) return;
  std::scoped_lock lock(mutex);
  transfer_faults.push_back(std::move(fault));
}

// Ends the token's whole session, so every refresh token the session rotated to is refused too,
// and saves the file so the end holds after a restart. Returns false for a token that was never
// issued or was cleared by reset.
bool Server::Impl::revoke_refresh_token(std::string_view refresh_token) {
  std::scoped_lock lock(mutex);
  const auto it = refresh_tokens.find(token_key(refresh_token));
  if (it == refresh_tokens.end()) return false;
  // Revocation is per session on the hosted service: the token and its successors stop working.
  sessions[it->second.session_id].ended = true;
  save_sessions_locked();
  return true;
}

// Counts only sessions still open, so a repeated call returns 0; an unknown address returns 0
// without saving the file.
int Server::Impl::revoke_sessions(std::string_view email) {
  std::scoped_lock lock(mutex);
  const Account* account = catalog.account_by_email(email);
  if (!account) return 0;
  int ended = 0;
  for (auto& [id, session] : sessions) {
    if (session.account_id == account->id && !session.ended) {
      session.ended = true;
      ++ended;
    }
  }
  save_sessions_locked();
  return ended;
}

// Setting expires_at to now makes bearer_locked treat the token as expired at once; tokens already
// expired are not counted. The new expiries are saved with the sessions.
int Server::Impl::expire_access_tokens(std::string_view email) {
  std::scoped_lock lock(mutex);
  const Account* account = catalog.account_by_email(email);
  if (!account) return 0;
  const std::int64_t now = now_locked();
  int expired = 0;
  for (auto& [token, record] : access_tokens) {
    if (record.account_id == account->id && record.expires_at > now) {
      record.expires_at = now;
      ++expired;
    }
  }
  save_sessions_locked();
  return expired;
}

// Offsets add up: two calls of 300 move the clock 600 seconds ahead.
void Server::Impl::advance_clock(std::int64_t seconds) {
  std::scoped_lock lock(mutex);
  clock_offset += seconds;
}

void Server::Impl::set_lifetimes(std::optional<std::int64_t> access, std::optional<std::int64_t> ticket) {
  std::scoped_lock lock(mutex);
  if (access) access_token_seconds = *access;
  if (ticket) ticket_seconds = *ticket;
}

Result<void> Server::Impl::publish(std::string_view product_slug, std::string_view version) {
  std::scoped_lock lock(mutex);
  return catalog.publish(product_slug, version);
}

std::vector<ReceivedRequest> Server::Impl::requests() const {
  std::scoped_lock lock(mutex);
  return {log.begin(), log.end()};
}

void Server::Impl::clear_requests() {
  std::scoped_lock lock(mutex);
  log.clear();
}

// The catalog is read before the lock is taken, so a failed read leaves all state untouched and
// requests are not held meanwhile. On success sessions, tokens, tickets, scripts, faults and the
// log are all cleared and the sessions file is rewritten empty.
Result<void> Server::Impl::reset() {
  auto fresh = load_catalog(options.data_file, options.packages_dir);
  if (!fresh) return tl::unexpected(fresh.error());
  std::scoped_lock lock(mutex);
  catalog = std::move(*fresh);
  sessions.clear();
  access_tokens.clear();
  refresh_tokens.clear();
  tickets.clear();
  scripted.clear();
  transfer_faults.clear();
  log.clear();
  clock_offset = 0;
  access_token_seconds = options.access_token_seconds;
  ticket_seconds = options.ticket_seconds;
  save_sessions_locked();
  return {};
}

// ---- Server ----

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

Result<std::unique_ptr<Server>> Server::start(Options options) {
  auto catalog = load_catalog(options.data_file, options.packages_dir);
  if (!catalog) return tl::unexpected(catalog.error());
  const auto cert = options.certs_dir / "server.pem";
  const auto key = options.certs_dir / "server.key";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(cert, ec) || !std::filesystem::is_regular_file(key, ec)) {
    return tl::unexpected(fmt::format("{} must hold server.pem and server.key (scripts/dev-certs.sh makes them)",
                                      options.certs_dir.string()));
  }

  // A client that hangs up mid-body makes the TLS write raise SIGPIPE, which would end the
  // whole process (a test executable included); the failed write is handled as an error instead.
  std::signal(SIGPIPE, SIG_IGN);

  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->catalog = std::move(*catalog);
  impl->access_token_seconds = options.access_token_seconds;
  impl->ticket_seconds = options.ticket_seconds;
  impl->load_sessions();
  impl->http = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!impl->http->is_valid()) {
    return tl::unexpected(fmt::format("cannot use the certificate and key in {}", options.certs_dir.string()));
  }
  auto& http = *impl->http;
  // Keep-alive connections each hold a worker, and stalled transfers hold theirs for long;
  // a generous pool keeps a test's other requests from queueing behind them.
  http.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Idle connections close after 2 seconds, reads time out after 10 and writes after 30, and
  // request bodies over 1 << 20 bytes are refused.
  http.set_keep_alive_timeout(2);
  http.set_read_timeout(10);
  http.set_write_timeout(30);
  http.set_payload_max_length(1 << 20);
  // The raw pointer stays valid because stop joins the listen thread before Server, which owns
  // Impl, is destroyed.
  Impl* self = impl.get();
  const auto handler = [self](const httplib::Request& req, httplib::Response& res) { self->dispatch(req, res); };
  http.Get(".*", handler);
  http.Post(".*", handler);
  http.Put(".*", handler);
  http.Patch(".*", handler);
  http.Delete(".*", handler);
  http.Options(".*", handler);

  // Port 0 lets the system pick a free loopback port, which bind_to_any_port returns, or a
  // negative value on failure.
  if (options.port == 0) {
    impl->port = http.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) return tl::unexpected(std::string("cannot listen on 127.0.0.1"));
  } else {
    if (!http.bind_to_port("127.0.0.1", options.port)) {
      return tl::unexpected(fmt::format("cannot listen on 127.0.0.1:{}", options.port));
    }
    impl->port = options.port;
  }
  // Shared with the listen thread, so the wait below ends when listen_after_bind returns at once
  // instead of spinning forever on is_running.
  auto listen_ended = std::make_shared<std::atomic<bool>>(false);
  impl->thread = std::thread([self, listen_ended] {
    self->http->listen_after_bind();
    *listen_ended = true;
  });
  // httplib ignores stop() until its loop runs; returning earlier would let a quick stop hang.
  while (!http.is_running() && !*listen_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (*listen_ended) {
    // Joined before returning, because destroying a joinable std::thread would call
    // std::terminate.
    impl->thread.join();
    return tl::unexpected(std::string("the server stopped as soon as it started"));
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::stop() {
  // exchange makes stop run once: a second call, the destructor after an explicit stop, or a
  // Server without Impl returns here.
  if (!impl_ || impl_->stopping.exchange(true)) return;
  {
    // Notifying under stop_mutex means a pause that has just checked stopping and is about to wait
    // cannot miss the wake-up.
    std::scoped_lock lock(impl_->stop_mutex);
    impl_->stop_cv.notify_all();
  }
  impl_->http->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int Server::port() const { return impl_->port; }

// Uses the public host, not the loopback port: addresses handed to clients name that host, and the
// tests strip it and send the path to port().
std::string Server::base_url() const { return "https://" + impl_->options.public_host; }

std::vector<std::string> Server::missing_packages() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->catalog.missing_packages;
}

void Server::script(ScriptedAnswer answer) { impl_->script(std::move(answer)); }
void Server::add_transfer_fault(TransferFault fault) { impl_->add_transfer_fault(std::move(fault)); }
bool Server::revoke_refresh_token(std::string_view token) { return impl_->revoke_refresh_token(token); }
int Server::revoke_sessions(std::string_view email) { return impl_->revoke_sessions(email); }
int Server::expire_access_tokens(std::string_view email) { return impl_->expire_access_tokens(email); }
void Server::advance_clock(std::chrono::seconds by) { impl_->advance_clock(by.count()); }
void Server::set_lifetimes(std::optional<std::int64_t> access, std::optional<std::int64_t> ticket) {
  impl_->set_lifetimes(access, ticket);
}
Result<void> Server::publish(std::string_view product_slug, std::string_view version) {
  return impl_->publish(product_slug, version);
}
std::vector<ReceivedRequest> Server::requests() const { return impl_->requests(); }
void Server::clear_requests() { impl_->clear_requests(); }
Result<void> Server::reset() { return impl_->reset(); }

// A linear, case-sensitive match against the six mode names; any other text, an empty one
// included, returns an error naming it in quotes.
Result<TransferFault::Mode> parse_transfer_mode(std::string_view name) {
  using Mode = TransferFault::Mode;
  static constexpr std::pair<std::string_view, Mode> modes[] = {
      {"cut", Mode::cut},     {"oversize", Mode::oversize}, {"stall", Mode::stall},
      {"slow", Mode::slow},   {"redirect", Mode::redirect}, {"wrong_hash", Mode::wrong_hash},
  };
  for (const auto& [text, mode] : modes) {
    if (text == name) return mode;
  }
  return tl::unexpected(fmt::format("unknown transfer fault \"{}\"", name));
}

}  // namespace devbackend
