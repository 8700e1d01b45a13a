#pragma once

// The server's state and the handlers of each service. One mutex guards all of the state; no
// handler holds it while it waits on the network or reads a package file (it is held while the
// small sessions file is written, so that the file follows the changes in their order).

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "catalog.h"
#include "devbackend/server.h"
#include "util.h"

namespace devbackend {

struct SessionRecord {
  std::string account_id;
  bool ended = false;
};

struct AccessTokenRecord {
  std::string session_id;
  std::string account_id;
  std::int64_t expires_at = 0;
};

struct RefreshTokenRecord {
  std::string session_id;
  bool used = false;
};

struct TicketRecord {
  std::string object_path;  // decoded request path the token is valid for
  std::string url;
  std::filesystem::path file;
  std::uint64_t size = 0;
  std::int64_t expires_at = 0;
  std::optional<TransferFault> fault;
};

// What the bearer token of a request resolves to.
struct Bearer {
  enum class State { missing, unknown, expired, valid } state = State::missing;
  std::string account_id;
  std::string session_id;
};

struct Server::Impl {
  Options options;
  std::unique_ptr<httplib::SSLServer> http;
  std::thread thread;
  int port = 0;

  std::atomic<bool> stopping{false};
  std::mutex stop_mutex;
  std::condition_variable stop_cv;

  mutable std::mutex mutex;  // guards everything below
  Catalog catalog;
  std::map<std::string, SessionRecord> sessions;
  std::map<std::string, AccessTokenRecord> access_tokens;
  std::map<std::string, RefreshTokenRecord> refresh_tokens;
  std::map<std::string, TicketRecord> tickets;
  std::deque<ScriptedAnswer> scripted;
  std::deque<TransferFault> transfer_faults;
  std::deque<ReceivedRequest> log;
  std::int64_t clock_offset = 0;
  std::int64_t access_token_seconds = 3600;
  std::int64_t ticket_seconds = 600;

  // Unix seconds as the backend sees them (the real clock plus what tests advanced it by).
  std::int64_t now_locked() const;
  Bearer bearer_locked(const httplib::Request& req) const;
  // Waits up to `ms`; false when the server is stopping meanwhile.
  bool pause(int ms);

  // Options::sessions_file: read once before serving (a missing or unreadable file starts with
  // no sessions, said on standard error), written again after every change of the sessions.
  void load_sessions();
  void save_sessions_locked();

  void dispatch(const httplib::Request& req, httplib::Response& res);
  std::optional<ScriptedAnswer> take_scripted(const httplib::Request& req, std::string_view query);
  std::optional<TransferFault> take_transfer_fault_locked(std::string_view product_slug);

  // The operations of the public API; the admin endpoint calls the same ones.
  void script(ScriptedAnswer answer);
  void add_transfer_fault(TransferFault fault);
  bool revoke_refresh_token(std::string_view refresh_token);
  int revoke_sessions(std::string_view email);
  int expire_access_tokens(std::string_view email);
  void advance_clock(std::int64_t seconds);
  void set_lifetimes(std::optional<std::int64_t> access, std::optional<std::int64_t> ticket);
  Result<void> publish(std::string_view product_slug, std::string_view version);
  std::vector<ReceivedRequest> requests() const;
  void clear_requests();
  Result<void> reset();
};

std::string query_of(const httplib::Request& req);
void reply_json(httplib::Response& res, int status, const Json& body,
                const char* content_type = "application/json");

// Services, each answering the paths under its prefix.
void handle_auth(Server::Impl& s, const httplib::Request& req, httplib::Response& res);
void handle_rest(Server::Impl& s, const httplib::Request& req, httplib::Response& res);
void handle_function(Server::Impl& s, const httplib::Request& req, httplib::Response& res);
void handle_signed_object(Server::Impl& s, const httplib::Request& req, httplib::Response& res);
void handle_public_object(Server::Impl& s, const httplib::Request& req, httplib::Response& res);
void handle_admin(Server::Impl& s, const httplib::Request& req, httplib::Response& res);

}  // namespace devbackend
