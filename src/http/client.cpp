#include "http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "build_config.h"
#include "http/curl_failure.h"
#include "support/text.h"

namespace hub::http {

namespace {

// libcurl's global state is set up once per process, before the first handle.
CURLcode global_init() {
  static CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

// Set once, when the application ends; every transfer looks at it.
std::atomic<bool> transfers_cancelled{false};

constexpr std::string_view kCancelledText = "the transfer was cancelled because the application is closing";

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& entry) {
  curl_slist* next = curl_slist_append(list.get(), entry.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// The state of one transfer, shared with libcurl's callbacks.
struct TransferState {
  CURL* easy = nullptr;
  const Handlers* handlers = nullptr;
  bool following_redirects = false;
  // The head of the response being received; a redirect or an interim answer is replaced by
  // the next one.
  ResponseHead current;
  bool delivered = false;  // the final head went to the handler
  bool stopped = false;    // a handler asked to stop

  // The idle limit: the time of the last bytes received (or of the connection, before any).
  std::chrono::milliseconds idle_limit{0};
  std::chrono::steady_clock::time_point last_received = std::chrono::steady_clock::now();
  bool idle_expired = false;
  bool cancelled = false;  // the application is closing

  void received_now() { last_received = std::chrono::steady_clock::now(); }
};

// Hands the final head to its handler once. False when the handler stops the transfer.
bool deliver_head(TransferState& state) {
  if (state.delivered) return true;
  state.delivered = true;
  long code = 0;
  curl_easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &code);
  state.current.status = static_cast<uint16_t>(std::clamp<long>(code, 0, 65535));
  if (state.handlers->on_head && state.handlers->on_head(state.current) == Flow::stop) {
    state.stopped = true;
    return false;
  }
  return true;
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  const size_t n = size * count;
  state.received_now();
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    state.current = ResponseHead{};
    return n;
  }
  if (support::trim(line).empty()) {
    // The end of one response's head. Interim answers and redirects that libcurl is about to
    // follow are not the answer; everything else is.
    long code = 0;
    curl_easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code / 100 == 1) return n;
    if (code / 100 == 3 && state.following_redirects && state.current.header("location")) return n;
    return deliver_head(state) ? n : 0;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    state.current.headers.push_back(
        Header{support::ascii_lower(support::trim(line.substr(0, colon))), std::string(support::trim(line.substr(colon + 1)))});
  }
  return n;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  const size_t n = size * count;
  state.received_now();
  if (!deliver_head(state)) return 0;
  if (state.handlers->on_body && state.handlers->on_body(std::string_view(data, n)) == Flow::stop) {
    state.stopped = true;
    return 0;
  }
  return n;
}

// The connection is made and the request is about to go out: from now on the wait is for the
// answer, and the idle limit counts from here.
int on_connected(void* user, char*, char*, int, int) {
  static_cast<TransferState*>(user)->received_now();
  return CURL_PREREQFUNC_OK;
}

// libcurl calls this while the transfer runs, also when nothing arrives (about once a second
// then); the silence is measured here rather than with libcurl's low-speed limit, which would cut
// off a line that keeps sending a few bytes a minute.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& state = *static_cast<TransferState*>(user);
  if (transfers_cancelled.load(std::memory_order_relaxed)) {
    state.cancelled = true;
    return 1;
  }
  if (state.idle_limit.count() == 0) return 0;
  if (std::chrono::steady_clock::now() - state.last_received < state.idle_limit) return 0;
  state.idle_expired = true;
  return 1;
}

// Applies the client's settings to a fresh handle; the lists must outlive the transfer.
CURLcode configure(CURL* easy, const Options& options, Slist& connect_to) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.total_timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  if (options.connect_timeout.count() > 0) {
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  }
  // Requests carry passwords, tokens and keys: a redirect may only lead to https.
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (options.max_redirects > 0) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, options.max_redirects);
    // A 301/302/303 turns a POST into a GET, as browsers do.
  } else {
    set(CURLOPT_FOLLOWLOCATION, 0L);
  }
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!options.ca_file.empty()) set(CURLOPT_CAINFO, options.ca_file.c_str());
  for (const auto& entry : options.connect_to) {
    if (!append(connect_to, entry)) return CURLE_OUT_OF_MEMORY;
  }
  if (connect_to) set(CURLOPT_CONNECT_TO, connect_to.get());
  return rc;
}

HttpFailure setup_failure(CURLcode code, std::string_view url) {
  return classify_curl_failure(code, "", url, false);
}

// One part of a parsed address; none when the address has no such part.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlStringDeleter> owned(raw);
  return std::string(raw);
}

}  // namespace

struct ParsedUrl::Handle {
  UrlHandle url;
};

ParsedUrl::ParsedUrl(std::shared_ptr<const Handle> handle) : handle_(std::move(handle)) {
  CURLU* url = handle_->url.get();
  scheme_ = url_part(url, CURLUPART_SCHEME).value_or("");
  host_ = url_part(url, CURLUPART_HOST).value_or("");
  port_ = url_part(url, CURLUPART_PORT);
  has_user_info_ = url_part(url, CURLUPART_USER).has_value() || url_part(url, CURLUPART_PASSWORD).has_value();
}

std::optional<ParsedUrl> ParsedUrl::parse(std::string_view text) {
  if (global_init() != CURLE_OK) return std::nullopt;
  UrlHandle url(curl_url());
  if (!url) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) return std::nullopt;
  return ParsedUrl(std::make_shared<const Handle>(Handle{std::move(url)}));
}

ParsedUrl ParsedUrl::without_user_info() const {
  UrlHandle copy(curl_url_dup(handle_->url.get()));
  if (!copy) std::abort();  // out of memory
  curl_url_set(copy.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(copy.get(), CURLUPART_PASSWORD, nullptr, 0);
  return ParsedUrl(std::make_shared<const Handle>(Handle{std::move(copy)}));
}

std::string ParsedUrl::text() const {
  return url_part(handle_->url.get(), CURLUPART_URL).value_or("");
}

std::optional<std::string> ResponseHead::header(std::string_view lower_name) const {
  for (const auto& h : headers) {
    if (h.name == lower_name) return h.value;
  }
  return std::nullopt;
}

Result<std::unique_ptr<Client>> Client::create(Options options) {
  if (CURLcode code = global_init(); code != CURLE_OK) {
    return fail(HubError::from(setup_failure(code, "")));
  }
  // Every setting is tried once on a handle now, so a libcurl that lacks one fails here and
  // not on the first request.
  EasyHandle easy(curl_easy_init());
  if (!easy) return fail(HubError::internal("could not set up the HTTP client"));
  Slist connect_to;
  if (CURLcode code = configure(easy.get(), options, connect_to); code != CURLE_OK) {
    return fail(HubError::from(setup_failure(code, "")));
  }
  return std::unique_ptr<Client>(new Client(std::move(options)));
}

tl::expected<Transfer, HttpFailure> Client::perform(const Request& request, const Handlers& handlers) const {
  return perform_at(request, nullptr, handlers);
}

tl::expected<Transfer, HttpFailure> Client::perform(const Request& request, const ParsedUrl& address,
                                                    const Handlers& handlers) const {
  return perform_at(request, &address, handlers);
}

tl::expected<Transfer, HttpFailure> Client::perform_at(const Request& request, const ParsedUrl* address,
                                                       const Handlers& handlers) const {
  EasyHandle easy(curl_easy_init());
  if (!easy) return tl::unexpected(setup_failure(CURLE_FAILED_INIT, request.url));
  Slist connect_to;
  Slist headers;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  TransferState state;
  state.easy = easy.get();
  state.handlers = &handlers;
  state.following_redirects = options_.max_redirects > 0;

  CURLcode rc = configure(easy.get(), options_, connect_to);
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy.get(), option, value);
  };
  // A parsed address goes to libcurl as it was parsed (a copy of its own, so transfers never
  // share a handle), never as text to be read again.
  UrlHandle parsed_url;
  if (address != nullptr) {
    parsed_url.reset(curl_url_dup(address->handle_->url.get()));
    if (!parsed_url) return tl::unexpected(setup_failure(CURLE_OUT_OF_MEMORY, request.url));
    set(CURLOPT_CURLU, parsed_url.get());
  } else {
    set(CURLOPT_URL, request.url.c_str());
  }
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_HEADERFUNCTION, on_header_line);
  set(CURLOPT_HEADERDATA, &state);
  set(CURLOPT_WRITEFUNCTION, on_body_bytes);
  set(CURLOPT_WRITEDATA, &state);
  if (options_.idle_timeout.count() > 0) {
    state.idle_limit = options_.idle_timeout;
    set(CURLOPT_PREREQFUNCTION, on_connected);
    set(CURLOPT_PREREQDATA, &state);
  }
  // Every transfer watches for the application's end, whether or not it has an idle limit.
  set(CURLOPT_XFERINFOFUNCTION, on_progress);
  set(CURLOPT_XFERINFODATA, &state);
  set(CURLOPT_NOPROGRESS, 0L);
  if (request.method == Method::post) {
    const std::string& body = request.body ? *request.body : std::string();
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  bool has_content_type = false;
  bool lists_ok = true;
  for (const auto* list : {&options_.headers, &request.headers}) {
    for (const auto& h : *list) {
      has_content_type = has_content_type || support::ascii_lower(h.name) == "content-type";
      lists_ok = lists_ok && append(headers, h.name + ": " + h.value);
    }
  }
  // libcurl would otherwise label every POST as a form and ask large ones to wait for
  // "100 Continue"; the request says exactly what it sends.
  if (request.method == Method::post && !has_content_type) lists_ok = lists_ok && append(headers, "Content-Type:");
  lists_ok = lists_ok && append(headers, "Expect:");
  if (!lists_ok) return tl::unexpected(setup_failure(CURLE_OUT_OF_MEMORY, request.url));
  set(CURLOPT_HTTPHEADER, headers.get());
  if (rc != CURLE_OK) return tl::unexpected(setup_failure(rc, request.url));

  if (transfers_cancelled.load(std::memory_order_relaxed)) {
    return tl::unexpected(HttpFailure{HttpFailureClass::other, std::string(kCancelledText)});
  }
  state.received_now();
  rc = curl_easy_perform(easy.get());
  if (state.cancelled) return tl::unexpected(HttpFailure{HttpFailureClass::other, std::string(kCancelledText)});
  if (state.stopped) return Transfer{std::move(state.current), true};
  if (state.idle_expired) {
    return tl::unexpected(classify_curl_failure(
        CURLE_OPERATION_TIMEDOUT,
        fmt::format("Operation timed out: nothing received for {} milliseconds", options_.idle_timeout.count()),
        request.url, state.delivered));
  }
  if (rc != CURLE_OK) {
    return tl::unexpected(classify_curl_failure(rc, error_buffer, request.url, state.delivered));
  }
  // An answer without a body never reached the write callback.
  if (!deliver_head(state)) return Transfer{std::move(state.current), true};
  return Transfer{std::move(state.current), false};
}

tl::expected<Response, HttpFailure> Client::send(const Request& request) const {
  std::string body;
  Handlers handlers;
  handlers.on_body = [&body](std::string_view chunk) {
    body.append(chunk);
    return Flow::proceed;
  };
  auto transfer = perform(request, handlers);
  if (!transfer) return tl::unexpected(std::move(transfer).error());
  return Response{std::move(transfer->head), std::move(body)};
}

void cancel_all_transfers() {
  transfers_cancelled.store(true, std::memory_order_relaxed);
}

BackendSettings BackendSettings::for_this_build(const platform::Environment& env) {
  BackendSettings settings{build::kBackendUrl, build::kBackendApiKey, "", ""};
  if constexpr (build::kDevelopmentBuild) {
    settings.ca_file = build::kDevTrustBundle;
    if (auto address = env.get("HUB_DEV_BACKEND_ADDRESS"); address && !address->empty()) settings.address = *address;
  }
  return settings;
}

std::vector<std::string> BackendSettings::connect_to() const {
  if (address.empty()) return {};
  std::string_view host = base_url;
  if (host.rfind("https://", 0) == 0) host.remove_prefix(8);
  host = host.substr(0, host.find_first_of("/:"));
  return {fmt::format("{}:443:{}", host, address)};
}

Options backend_client_options(const BackendSettings& backend) {
  Options options;
  options.total_timeout = std::chrono::seconds(20);
  options.max_redirects = 10;
  options.user_agent = std::string(kUserAgent);
  options.headers.push_back(Header{"apikey", backend.api_key});
  options.ca_file = backend.ca_file;
  options.connect_to = backend.connect_to();
  return options;
}

}  // namespace hub::http
