// The sessions kept across restarts in Options::sessions_file, as the hosted service keeps them in
// its database: a client that stored a refresh token before a restart refreshes it after, and an
// access token keeps the expiry it was issued with. The file is the whole of the sessions and
// their tokens (each kept under its SHA-256, never as itself), written again after every change. The clock offset of tests is not kept: a
// restarted backend runs on the real clock.

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "impl.h"

namespace devbackend {

namespace {

struct Sessions {
  std::map<std::string, SessionRecord> sessions;
  std::map<std::string, AccessTokenRecord> access_tokens;
  std::map<std::string, RefreshTokenRecord> refresh_tokens;
};

// Reads the fields of one record; the first missing or mistyped field is remembered.
struct RecordReader {
  const Json& record;
  std::string error;

  const Json* field(const char* key, bool (Json::*is)() const noexcept, const char* what) {
    const auto it = record.find(key);
    if (it == record.end() || !((*it).*is)()) {
      if (error.empty()) error = fmt::format("\"{}\" must be {}", key, what);
      return nullptr;
    }
    return &*it;
  }
  std::string text(const char* key) {
    const Json* value = field(key, &Json::is_string, "text");
    return value ? value->get<std::string>() : std::string();
  }
  bool flag(const char* key) {
    const Json* value = field(key, &Json::is_boolean, "true or false");
    return value && value->get<bool>();
  }
  std::int64_t seconds(const char* key) {
    const Json* value = field(key, &Json::is_number_integer, "a whole number");
    return value ? value->get<std::int64_t>() : 0;
  }
};

// Reads every member of the object `key` of `root` with `read`, which returns the record or
// leaves an error in its reader.
template <typename Record, typename Read>
Result<std::map<std::string, Record>> read_records(const Json& root, const char* key, Read read) {
  const auto it = root.find(key);
  if (it == root.end() || !it->is_object()) return tl::unexpected(fmt::format("\"{}\" must be an object", key));
  std::map<std::string, Record> records;
  for (const auto& [id, value] : it->items()) {
    if (!value.is_object()) return tl::unexpected(fmt::format("{} \"{}\" must be an object", key, id));
    RecordReader reader{value, {}};
    Record record = read(reader);
    if (!reader.error.empty()) return tl::unexpected(fmt::format("{} \"{}\": {}", key, id, reader.error));
    records.emplace(id, std::move(record));
  }
  return records;
}

Result<Sessions> parse_sessions(std::string_view text) {
  const auto root = parse_json(text);
  if (!root || !root->is_object()) return tl::unexpected(std::string("not a JSON object"));
  Sessions read;
  auto sessions = read_records<SessionRecord>(*root, "sessions", [](RecordReader& r) {
    return SessionRecord{r.text("account_id"), r.flag("ended")};
  });
  if (!sessions) return tl::unexpected(sessions.error());
  auto access = read_records<AccessTokenRecord>(*root, "access_tokens", [](RecordReader& r) {
    return AccessTokenRecord{r.text("session_id"), r.text("account_id"), r.seconds("expires_at")};
  });
  if (!access) return tl::unexpected(access.error());
  auto refresh = read_records<RefreshTokenRecord>(*root, "refresh_tokens", [](RecordReader& r) {
    return RefreshTokenRecord{r.text("session_id"), r.flag("used")};
  });
  if (!refresh) return tl::unexpected(refresh.error());
  return Sessions{std::move(*sessions), std::move(*access), std::move(*refresh)};
}

}  // namespace

void Server::Impl::load_sessions() {
  const auto& file = options.sessions_file;
  if (file.empty()) return;
  auto text = read_text_file(file);
  if (!text && text.error().missing) {
    std::fprintf(stderr, "[devbackend] no sessions kept in %s yet; starting with none\n", file.c_str());
    return;
  }
  Result<Sessions> read = text ? parse_sessions(*text) : tl::unexpected(text.error().message);
  if (read) {
    std::scoped_lock lock(mutex);
    sessions = std::move(read->sessions);
    access_tokens = std::move(read->access_tokens);
    refresh_tokens = std::move(read->refresh_tokens);
    std::fprintf(stderr, "[devbackend] %zu sessions read from %s\n", sessions.size(), file.c_str());
    return;
  }
  // Set aside rather than overwritten by the next change, so that whatever was in it can still
  // be looked at.
  const std::filesystem::path aside = file.string() + ".unreadable";
  std::error_code ec;
  std::filesystem::rename(file, aside, ec);
  const std::string kept = ec ? fmt::format("it could not be set aside: {}", ec.message())
                              : fmt::format("it is kept as {}", aside.string());
  std::fprintf(stderr, "[devbackend] cannot read the sessions in %s (%s); starting with none, %s\n", file.c_str(),
               read.error().c_str(), kept.c_str());
}

void Server::Impl::save_sessions_locked() {
  if (options.sessions_file.empty()) return;
  Json root{{"sessions", Json::object()}, {"access_tokens", Json::object()}, {"refresh_tokens", Json::object()}};
  for (const auto& [id, s] : sessions) {
    root["sessions"][id] = Json{{"account_id", s.account_id}, {"ended", s.ended}};
  }
  for (const auto& [token, a] : access_tokens) {
    root["access_tokens"][token] =
        Json{{"session_id", a.session_id}, {"account_id", a.account_id}, {"expires_at", a.expires_at}};
  }
  for (const auto& [token, r] : refresh_tokens) {
    root["refresh_tokens"][token] = Json{{"session_id", r.session_id}, {"used", r.used}};
  }
  // A failed write leaves the file as it was; the sessions in memory still serve this run.
  if (auto written = write_file_atomically(options.sessions_file, root.dump(2) + "\n"); !written) {
    std::fprintf(stderr, "[devbackend] cannot keep the sessions in %s: %s\n", options.sessions_file.c_str(),
                 written.error().c_str());
  }
}

}  // namespace devbackend
