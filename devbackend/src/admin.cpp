// The admin endpoint under /__admin/: the same operations as the in-process API, for tests that
// run the backend as a separate process. It listens on loopback only and is never part of the
// hosted service's surface.

#include <fmt/format.h>

#include "impl.h"

namespace devbackend {

namespace {

// Admin errors use the shape {"error": message} with the given status, unlike the auth service's
// three-field errors.
void admin_error(httplib::Response& res, int status, const std::string& message) {
  reply_json(res, status, Json{{"error", message}});
}

// Typed reads of an admin request's fields; the first wrong type is remembered.
struct Fields {
  // Only referenced, so the parsed request body must outlive this reader.
  const Json& body;
  // Holds only the first type error; later wrong fields leave it unchanged, so one reply names one
  // field.
  std::string error;

  // An absent or null key gives nullopt and no error; a present key of the wrong type gives
  // nullopt and records the error. For example {"count": "3"} yields "\"count\" has the wrong
  // type".
  template <typename T>
  std::optional<T> get(const char* key) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    // The check is picked at compile time from T. An unsigned T accepts only unsigned JSON
    // numbers, so a negative "after_bytes" counts as a wrong type.
    const bool ok = [&] {
      if constexpr (std::is_same_v<T, std::string>) return it->is_string();
      else if constexpr (std::is_same_v<T, bool>) return it->is_boolean();
      else if constexpr (std::is_unsigned_v<T>) return it->is_number_unsigned();
      else return it->is_number_integer();
    }();
    if (!ok) {
      if (error.empty()) error = fmt::format("\"{}\" has the wrong type", key);
      return std::nullopt;
    }
    return it->get<T>();
  }
};

// Repeated header names are folded into one field joined by ", ". For example two "accept" lines
// "a" and "b" become "accept": "a, b".
Json request_json(const ReceivedRequest& r) {
  Json headers = Json::object();
  for (const auto& [name, value] : r.headers) {
    headers[name] = headers.contains(name) ? headers[name].get<std::string>() + ", " + value : value;
  }
  return Json{{"method", r.method}, {"path", r.path},   {"query", r.query},
              {"headers", headers}, {"body", r.body},   {"status", r.status}};
}

// Absent fields take the same defaults as ScriptedAnswer's initialisers. A type error is reported
// first, then bad "headers", then the path, then the status.
void scripted_answer(Server::Impl& s, const Json& body, httplib::Response& res) {
  Fields f{body, {}};
  ScriptedAnswer answer;
  answer.path = f.get<std::string>("path").value_or("");
  answer.method = f.get<std::string>("method").value_or("");
  answer.query_contains = f.get<std::string>("query_contains").value_or("");
  answer.count = f.get<int>("count").value_or(1);
  answer.status = f.get<int>("status").value_or(500);
  answer.content_type = f.get<std::string>("content_type").value_or("application/json");
  answer.delay_ms = f.get<int>("delay_ms").value_or(0);
  // A JSON body is sent as compact JSON; text is sent exactly as given.
  if (const auto it = body.find("body"); it != body.end()) answer.body = it->is_string() ? it->get<std::string>() : it->dump();
  // Checked only after every typed field has been read, so the first wrong type wins over the
  // later path and status checks.
  if (!f.error.empty()) return admin_error(res, 400, f.error);
  if (const auto it = body.find("headers"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) return admin_error(res, 400, "\"headers\" must be an object of texts");
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) return admin_error(res, 400, "\"headers\" must be an object of texts");
      answer.headers.emplace_back(name, value.get<std::string>());
    }
  }
  // An absent path defaults to "", which fails here, so "path" is in effect required.
  if (answer.path.empty() || answer.path[0] != '/') return admin_error(res, 400, "\"path\" must start with /");
  if (answer.status < 100 || answer.status > 999) return admin_error(res, 400, "\"status\" must be 100 to 999");
  s.script(std::move(answer));
  // Success has no body.
  res.status = 204;
}

// The mode is parsed before any type check. A wrong-typed "mode" reaches parse_transfer_mode as an
// empty name, so that parser's error is what gets reported.
void transfer_fault(Server::Impl& s, const Json& body, httplib::Response& res) {
  Fields f{body, {}};
  const auto mode = parse_transfer_mode(f.get<std::string>("mode").value_or(""));
  if (!mode) return admin_error(res, 400, mode.error());
  TransferFault fault;
  fault.mode = *mode;
  fault.product_slug = f.get<std::string>("product_slug").value_or("");
  fault.count = f.get<int>("count").value_or(1);
  // Stays optional: an absent value leaves the fault's own default to apply when the transfer
  // runs.
  fault.after_bytes = f.get<std::uint64_t>("after_bytes");
  // Absent fields fall back to the values already in `fault`, which come from TransferFault's
  // initialisers.
  fault.extra_bytes = f.get<std::uint64_t>("extra_bytes").value_or(fault.extra_bytes);
  fault.stall_ms = f.get<int>("stall_ms").value_or(fault.stall_ms);
  fault.chunk_delay_ms = f.get<int>("chunk_delay_ms").value_or(fault.chunk_delay_ms);
  fault.chunk_bytes = f.get<std::uint64_t>("chunk_bytes").value_or(fault.chunk_bytes);
  fault.location = f.get<std::string>("location").value_or("");
  if (!f.error.empty()) return admin_error(res, 400, f.error);
  s.add_transfer_fault(std::move(fault));
  res.status = 204;
}

}  // namespace

// Dispatches on the path after "/__admin/"; the caller must pass only paths with that prefix. The
// requests log answers GET and DELETE without a body, and every other operation is POST only.
void handle_admin(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  const std::string what = req.path.substr(std::string("/__admin/").size());
  if (what == "requests" && req.method == "GET") {
    Json list = Json::array();
    for (const auto& r : s.requests()) list.push_back(request_json(r));
    return reply_json(res, 200, Json{{"requests", list}});
  }
  if (what == "requests" && req.method == "DELETE") {
    s.clear_requests();
    res.status = 204;
    return;
  }
  if (req.method != "POST") return admin_error(res, 404, "unknown admin operation");

  // A body that is empty or only white space counts as {}, so operations such as "reset" can be
  // posted with no body at all.
  const bool empty = req.body.find_first_not_of(" \t\r\n") == std::string::npos;
  const auto body = empty ? std::optional<Json>(Json::object()) : parse_json(req.body);
  if (!body || !body->is_object()) return admin_error(res, 400, "the body must be a JSON object");
  // One reader serves the small operations below; "answers" and "transfer-faults" make readers of
  // their own.
  Fields f{*body, {}};

  if (what == "answers") return scripted_answer(s, *body, res);
  if (what == "transfer-faults") return transfer_fault(s, *body, res);
  if (what == "revoke-refresh-token") {
    const auto token = f.get<std::string>("refresh_token");
    if (!token) return admin_error(res, 400, "\"refresh_token\" is required");
    return reply_json(res, 200, Json{{"revoked", s.revoke_refresh_token(*token)}});
  }
  if (what == "revoke-sessions" || what == "expire-access-tokens") {
    const auto email = f.get<std::string>("email");
    if (!email) return admin_error(res, 400, "\"email\" is required");
    // Both operations share the "email" field and the {"count": n} reply.
    const int n = what == "revoke-sessions" ? s.revoke_sessions(*email) : s.expire_access_tokens(*email);
    return reply_json(res, 200, Json{{"count", n}});
  }
  if (what == "clock") {
    const auto seconds = f.get<std::int64_t>("advance_seconds");
    if (!seconds) return admin_error(res, 400, "\"advance_seconds\" is required");
    // The int64 converts to std::chrono::seconds; a negative count passes the type check too.
    s.advance_clock(*seconds);
    res.status = 204;
    return;
  }
  if (what == "lifetimes") {
    const auto access = f.get<std::int64_t>("access_token_seconds");
    const auto ticket = f.get<std::int64_t>("ticket_seconds");
    // An absent or null lifetime is passed on as nullopt.
    if (!f.error.empty()) return admin_error(res, 400, f.error);
    s.set_lifetimes(access, ticket);
    res.status = 204;
    return;
  }
  if (what == "publish") {
    const auto slug = f.get<std::string>("product_slug");
    const auto version = f.get<std::string>("version");
    if (!slug || !version) return admin_error(res, 400, "\"product_slug\" and \"version\" are required");
    // A failed publish answers 404 with the catalogue's message, for example "no product x".
    if (auto done = s.publish(*slug, *version); !done) return admin_error(res, 404, done.error());
    res.status = 204;
    return;
  }
  if (what == "reset") {
    // A failed reload of data or packages is a server-side error, so it answers 500.
    if (auto done = s.reset(); !done) return admin_error(res, 500, done.error());
    res.status = 204;
    return;
  }
  admin_error(res, 404, "unknown admin operation");
}

}  // namespace devbackend
