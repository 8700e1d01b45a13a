// The download function, which issues tickets for the bearer's products, and the storage reads
// behind it: pre-signed package addresses (no credentials, an expiring token) and public files.

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "impl.h"

namespace devbackend {

namespace {

// Every ticket's object_path starts with this prefix, and handle_signed_object accepts a token
// only when the request path equals that object_path, so a signed address is this prefix, the
// bucket and the file name.
constexpr const char* kSignedPrefix = "/storage/v1/object/sign/";
constexpr const char* kReleasesBucket = "releases";
// Largest piece that provide writes per call; Transfer::buffer has exactly this size, so a chunk
// never overruns it.
constexpr std::size_t kChunk = 256 * 1024;

// Download function errors carry a readable message under "error" and a fixed "reason" word that
// clients can branch on.
void function_error(httplib::Response& res, int status, const std::string& error, const char* reason) {
  reply_json(res, status, Json{{"error", error}, {"reason", reason}});
}

// statusCode is sent as text, not as a number, next to the HTTP status.
void storage_error(httplib::Response& res, int status, const char* error, const std::string& message) {
  reply_json(res, status, Json{{"statusCode", std::to_string(status)}, {"error", error}, {"message", message}});
}

// Changes the first hex digit, so the announced hash is well-formed but not the file's.
std::string wrong_hash(std::string sha256) {
  // For example, a hash starting "0a" becomes "1a", and one starting with any other character gets
  // '0'; an empty string is returned unchanged.
  if (!sha256.empty()) sha256[0] = sha256[0] == '0' ? '1' : '0';
  return sha256;
}

// Steps run in a fixed order: body shape, required fields, field types and platform are checked
// before the lock is taken; then bearer, ownership, component and artifact; the ticket is stored
// only after the reply is built.
void issue_ticket(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  const auto body = parse_json(req.body);
  if (!body || !body->is_object()) {
    function_error(res, 400, "The request body must be a JSON object.", "bad_request");
    return;
  }
  // Yields a value only for a present string, so a number under product_slug counts as missing.
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = body->find(key);
    if (it == body->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto slug = text("product_slug");
  const auto platform = text("platform");
  // An empty platform passes this check and is refused as unsupported_platform below.
  if (!slug || slug->empty() || !platform) {
    function_error(res, 400, "product_slug and platform are required.", "bad_request");
    return;
  }
  const auto component_it = body->find("component");
  if (component_it != body->end() && !component_it->is_string()) {
    function_error(res, 400, "component must be text.", "bad_request");
    return;
  }
  const auto supports = body->find("supports_factory_library");
  if (supports != body->end() && !supports->is_boolean()) {
    function_error(res, 400, "supports_factory_library must be true or false.", "bad_request");
    return;
  }
  if (*platform != "macos") {
    function_error(res, 400, "This platform is not supported.", "unsupported_platform");
    return;
  }
  // A request without component asks for the plugin.
  const std::string component = component_it == body->end() ? "plugin" : component_it->get<std::string>();

  // Held from the bearer lookup until the ticket is stored, since the ticket map and the fault
  // queue are shared with handle_signed_object.
  std::scoped_lock lock(s.mutex);
  const Bearer bearer = s.bearer_locked(req);
  if (bearer.state == Bearer::State::missing) {
    reply_json(res, 401, Json{{"code", 401}, {"message", "Missing authorization header"}});
    return;
  }
  // Expired and unknown tokens both get the same "Invalid JWT" answer here.
  if (bearer.state != Bearer::State::valid) {
    reply_json(res, 401, Json{{"code", 401}, {"message", "Invalid JWT"}});
    return;
  }
  const Account* account = s.catalog.account_by_id(bearer.account_id);
  const Ownership* owned = nullptr;
  if (account) {
    const auto it = std::find_if(account->owned.begin(), account->owned.end(),
                                 [&](const Ownership& o) { return o.product_slug == *slug; });
    if (it != account->owned.end()) owned = &*it;
  }
  // The requested slug must be both owned and in the catalogue; an ownership naming an unknown
  // slug reads as not_owned.
  if (!owned || !s.catalog.product(*slug)) {
    function_error(res, 404, "This product is not on your account.", "not_owned");
    return;
  }
  // Files come from files_from when set; the rest of the ticket still uses the requested slug.
  const Product* product = s.catalog.product(owned->files_from.value_or(*slug));
  const bool has_component = std::any_of(product->artifacts.begin(), product->artifacts.end(),
                                         [&](const Artifact& a) { return a.component == component; });
  // The plugin is exempt, so a product with no plugin answers no_artifact below, while any other
  // absent component answers 400.
  if (component != "plugin" && !has_component) {
    function_error(res, 400, "This product has no such component.", "unknown_component");
    return;
  }
  // A non-null artifact means its file existed at load, so its digest is present and dereferenced
  // below.
  const Artifact* artifact = product->downloadable(component);
  if (!artifact) {
    function_error(res, 404, "There is no release of this product yet.", "no_artifact");
    return;
  }

  const std::int64_t now = s.now_locked();
  // Expired tickets are pruned only here; the <= matches the expiry test in handle_signed_object.
  std::erase_if(s.tickets, [now](const auto& entry) { return entry.second.expires_at <= now; });
  const std::string token = random_hex(24);
  const std::string object = fmt::format("{}/{}", kReleasesBucket, artifact->file_name);
  TicketRecord ticket;
  // object_path keeps the raw file name, matched against the decoded request path, while the url
  // carries it encoded.
  ticket.object_path = kSignedPrefix + object;
  ticket.url = fmt::format("https://{}{}{}/{}?token={}", s.options.public_host, kSignedPrefix, kReleasesBucket,
                           encode_path_segment(artifact->file_name), token);
  ticket.file = artifact->path;
  ticket.size = artifact->digest->size;
  ticket.expires_at = now + s.ticket_seconds;
  // The fault is looked up by the requested slug, not by files_from.
  ticket.fault = s.take_transfer_fault_locked(*slug);
  // Only the announced sha256 changes; the bytes served stay the file's own.
  const bool lie_about_hash = ticket.fault && ticket.fault->mode == TransferFault::Mode::wrong_hash;
  reply_json(res, 200,
             Json{{"url", ticket.url},
                  {"file_name", artifact->file_name},
                  {"byte_size", artifact->digest->size},
                  {"version", artifact->version},
                  {"sha256", lie_about_hash ? wrong_hash(artifact->digest->sha256) : artifact->digest->sha256},
                  {"component", artifact->component},
                  {"content_slug", artifact->content_slug},
                  {"expires_at", iso_time(ticket.expires_at)}});
  // The ticket is moved into the map after its url was already used in the reply.
  s.tickets.emplace(token, std::move(ticket));
}

// Streams a package, applying the ticket's transfer fault, if any.
struct Transfer {
  // Used for pause, so a stall or slow transfer ends early when the server stops.
  Server::Impl* server = nullptr;
  std::ifstream file;
  std::uint64_t file_size = 0;
  std::optional<TransferFault> fault;
  // Makes the stall happen once; later calls past after_bytes go straight on.
  bool stalled = false;
  std::string buffer = std::string(kChunk, '\0');

  bool is(TransferFault::Mode mode) const { return fault && fault->mode == mode; }
  // Only called with a fault present; without after_bytes it is half the size, e.g. 500 for a
  // 1000-byte file.
  std::uint64_t after_bytes() const { return fault->after_bytes.value_or(file_size / 2); }

  // Called by the HTTP library with the bytes already sent as offset; returning false aborts the
  // response. Faults apply in the order cut, stall, slow, then the read.
  bool provide(std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    std::size_t chunk = std::min(length, kChunk);
    if (is(TransferFault::Mode::cut)) {
      // Example: after_bytes 500, offset 0, length 1000 gives a 500-byte chunk; the next call at
      // offset 500 returns false.
      if (offset >= after_bytes()) return false;  // closes the connection mid-body
      chunk = std::min<std::uint64_t>(chunk, after_bytes() - offset);
    }
    // Chunks before the stall point are trimmed to end exactly at after_bytes, so the pause falls
    // on that byte boundary.
    if (is(TransferFault::Mode::stall) && !stalled) {
      if (offset >= after_bytes()) {
        stalled = true;
        if (!server->pause(fault->stall_ms)) return false;
      } else {
        chunk = std::min<std::uint64_t>(chunk, after_bytes() - offset);
      }
    }
    if (is(TransferFault::Mode::slow)) {
      if (!server->pause(fault->chunk_delay_ms)) return false;
      // At least one byte per chunk, so a zero chunk_bytes still advances.
      chunk = std::min<std::uint64_t>(chunk, std::max<std::uint64_t>(1, fault->chunk_bytes));
    }
    // Offsets at or past file_size occur only when oversize announced more than the file holds.
    if (offset < file_size) {
      chunk = std::min<std::uint64_t>(chunk, file_size - offset);
      file.seekg(static_cast<std::streamoff>(offset));
      file.read(buffer.data(), static_cast<std::streamsize>(chunk));
      // A short read, such as a file shrunk since it was hashed, aborts the transfer.
      if (static_cast<std::size_t>(file.gcount()) != chunk) return false;
    } else {
      std::fill_n(buffer.begin(), chunk, '\0');  // the bytes beyond what the ticket announced
    }
    return sink.write(buffer.data(), chunk);
  }
};

}  // namespace

void handle_function(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  if (req.path != "/functions/v1/download") {
    reply_json(res, 404, Json{{"code", "NOT_FOUND"}, {"message", "Requested function was not found"}});
  } else if (req.method != "POST") {
    function_error(res, 405, "Method not allowed.", "method_not_allowed");
  } else {
    issue_ticket(s, req, res);
  }
}

// The mutex is held only while the ticket is looked up and copied; the package is streamed without
// it.
void handle_signed_object(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET" && req.method != "HEAD") {
    storage_error(res, 405, "method_not_allowed", "Method not allowed");
    return;
  }
  if (!req.has_param("token")) {
    storage_error(res, 400, "InvalidJWT", "querystring must have required property 'token'");
    return;
  }
  TicketRecord ticket;
  {
    std::scoped_lock lock(s.mutex);
    const auto it = s.tickets.find(req.get_param_value("token"));
    // A token used on another path answers like an unknown token.
    if (it == s.tickets.end() || it->second.object_path != req.path) {
      storage_error(res, 400, "InvalidJWT", "invalid signature");
      return;
    }
    // Compared against the backend clock, which tests can advance.
    if (it->second.expires_at <= s.now_locked()) {
      storage_error(res, 400, "InvalidJWT", "jwt expired");
      return;
    }
    // The ticket stays in the map, so the same address works again until it expires.
    ticket = it->second;
  }
  if (ticket.fault && ticket.fault->mode == TransferFault::Mode::redirect) {
    // An empty location points back at the ticket's own address, which redirects again each time
    // because the fault stays on the stored ticket.
    res.set_redirect(ticket.fault->location.empty() ? ticket.url : ticket.fault->location, 302);
    return;
  }
  // Shared because the content provider lambda holds it after this handler returns.
  auto transfer = std::make_shared<Transfer>();
  transfer->server = &s;
  transfer->file.open(ticket.file, std::ios::binary);
  if (!transfer->file) {
    storage_error(res, 404, "not_found", "Object not found");
    return;
  }
  // The size recorded when the ticket was issued, not the file's current size.
  transfer->file_size = ticket.size;
  transfer->fault = ticket.fault;
  std::uint64_t announced = ticket.size;
  // Oversize raises the announced length by extra_bytes; provide zero-fills the bytes past the
  // file.
  if (transfer->is(TransferFault::Mode::oversize)) announced += ticket.fault->extra_bytes;
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_content_provider(static_cast<std::size_t>(announced), "application/octet-stream",
                           [transfer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return transfer->provide(offset, length, sink);
                           });
}

void handle_public_object(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  const std::string relative = req.path.substr(std::string("/storage/v1/object/public/").size());
  // An empty path, a leading '/', or no public folder configured means nothing is served.
  bool safe = !relative.empty() && relative.front() != '/' && !s.options.public_dir.empty();
  for (const auto& part : std::filesystem::path(relative)) {
    // Any ".", ".." or empty part refuses the path; for example "a/" ends in an empty part.
    if (part == ".." || part == "." || part.empty()) safe = false;
  }
  std::error_code ec;
  const auto file = s.options.public_dir / relative;
  // A wrong method, an unsafe path and a missing file all get the same 404.
  if ((req.method != "GET" && req.method != "HEAD") || !safe || !std::filesystem::is_regular_file(file, ec)) {
    storage_error(res, 404, "not_found", "Object not found");
    return;
  }
  std::ifstream in(file, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  res.status = 200;
  // Only the .json extension gets a JSON content type.
  res.set_content(std::move(content),
                  file.extension() == ".json" ? "application/json" : "application/octet-stream");
}

}  // namespace devbackend
