// The REST layer: the purchase-claim RPC, the v_my_products view and the accounts table, each
// showing only the bearer's own rows. Query strings are read the way the hosted REST layer reads
// them (select, order, limit, offset and eq filters); errors are {code, details, hint, message}.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "impl.h"

namespace devbackend {

namespace {

constexpr const char* kJsonUtf8 = "application/json; charset=utf-8";

// details and hint are JSON null unless given.
void rest_error(httplib::Response& res, int status, std::string code, std::string message,
                Json details = nullptr, Json hint = nullptr) {
  reply_json(res, status,
             Json{{"code", std::move(code)}, {"details", std::move(details)}, {"hint", std::move(hint)},
                  {"message", std::move(message)}},
             kJsonUtf8);
}

// Resolves the bearer. Without a token the request runs as the anonymous role, which has no
// grant on this project's objects; a bad or expired token is refused before any query.
std::optional<std::string> authorize_locked(Server::Impl& s, const httplib::Request& req, httplib::Response& res,
                                            const std::string& object_description) {
  const Bearer bearer = s.bearer_locked(req);
  switch (bearer.state) {
    case Bearer::State::valid:
      return bearer.account_id;
    case Bearer::State::missing:
      // No token runs as the anonymous role, which is refused with a permission error naming the
      // object rather than a token error.
      rest_error(res, 401, "42501", "permission denied for " + object_description);
      return std::nullopt;
    case Bearer::State::expired:
      res.set_header("WWW-Authenticate", R"(Bearer error="invalid_token", error_description="JWT expired")");
      rest_error(res, 401, "PGRST303", "JWT expired");
      return std::nullopt;
    case Bearer::State::unknown:
      res.set_header("WWW-Authenticate",
                     R"(Bearer error="invalid_token", error_description="JWT cryptographic operation failed")");
      rest_error(res, 401, "PGRST301", "JWT cryptographic operation failed");
      return std::nullopt;
  }
  // Reached only if state holds a value outside the four listed.
  return std::nullopt;
}

// Each row is a JSON object keyed by the names in columns; columns give the default select order
// and the names that queries may use.
struct Table {
  std::string name;
  std::vector<std::string> columns;
  std::vector<Json> rows;
};

struct OrderTerm {
  std::string column;
  bool descending = false;
  bool nulls_first = false;
};

// Keeps empty parts: "a,,b" gives "a", "", "b" and "" gives one empty part, so parts[0] always
// exists.
std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(by, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// Trims only spaces and tabs; text of nothing else becomes empty.
std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Digits only: "10" gives 10; "", "-1" and "1.5" give nothing.
std::optional<std::size_t> whole_number(const std::string& text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string as_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// -1, 0 or 1 in the order of `term`; nulls sort last ascending and first descending unless told.
int compare(const Json& a, const Json& b, const OrderTerm& term) {
  // Example: ascending without nullsfirst and a null: a_first is false, so a sorts after b.
  if (a.is_null() || b.is_null()) {
    if (a.is_null() && b.is_null()) return 0;
    const bool a_first = a.is_null() == term.nulls_first;
    return a_first ? -1 : 1;
  }
  int c = 0;
  if (a.is_number() && b.is_number()) {
    // Two numbers compare as numbers; any other pair compares as text, so 10 sorts before "9".
    c = a.get<double>() < b.get<double>() ? -1 : (b.get<double>() < a.get<double>() ? 1 : 0);
  } else {
    c = as_text(a).compare(as_text(b));
    c = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // Only the non-null result is flipped; null placement was already set from nulls_first, which
  // answer_table defaults from descending.
  return term.descending ? -c : c;
}

// All parameters are read first and any error returns before a row is touched; then rows are
// filtered, sorted, paged and cut to the selected columns.
void answer_table(const httplib::Request& req, httplib::Response& res, Table table) {
  const auto known = [&](const std::string& column) {
    return std::find(table.columns.begin(), table.columns.end(), column) != table.columns.end();
  };
  const auto unknown_column = [&](const std::string& column) {
    rest_error(res, 400, "42703", fmt::format("column {}.{} does not exist", table.name, column));
  };
  std::vector<std::string> selected = table.columns;
  std::vector<OrderTerm> order;
  std::optional<std::size_t> limit;
  std::size_t offset = 0;
  std::vector<std::pair<std::string, std::string>> filters;

  for (const auto& [key, value] : req.params) {
    if (key == "select") {
      // Columns come in the order given, repeats kept, and "*" expands to every column.
      selected.clear();
      for (const auto& raw : split(value, ',')) {
        const std::string column = trim(raw);
        if (column == "*") {
          selected.insert(selected.end(), table.columns.begin(), table.columns.end());
        } else if (known(column)) {
          selected.push_back(column);
        } else if (column.empty()) {
          // Raised for an empty entry, as in "id,,email".
          rest_error(res, 400, "PGRST100", fmt::format("\"failed to parse select parameter ({})\"", value));
          return;
        } else {
          return unknown_column(column);
        }
      }
    } else if (key == "order") {
      for (const auto& raw : split(value, ',')) {
        const auto parts = split(trim(raw), '.');
        OrderTerm term{parts[0]};
        // At most column, direction and nulls option.
        bool ok = !term.column.empty() && parts.size() <= 3;
        bool nulls_given = false;
        for (std::size_t i = 1; ok && i < parts.size(); ++i) {
          // asc or desc only in second place: "name.nullsfirst" is accepted, "name.desc.asc" is
          // refused.
          if (parts[i] == "asc" && i == 1) term.descending = false;
          else if (parts[i] == "desc" && i == 1) term.descending = true;
          else if (parts[i] == "nullsfirst") term.nulls_first = nulls_given = true;
          else if (parts[i] == "nullslast") nulls_given = true;
          else ok = false;
        }
        if (!ok) {
          rest_error(res, 400, "PGRST100", fmt::format("\"failed to parse order ({})\"", value));
          return;
        }
        if (!known(term.column)) return unknown_column(term.column);
        // Without a nulls option nulls come first when descending and last when ascending.
        if (!nulls_given) term.nulls_first = term.descending;
        order.push_back(term);
      }
    } else if (key == "limit" || key == "offset") {
      const auto number = whole_number(value);
      if (!number) {
        rest_error(res, 400, "PGRST100", fmt::format("\"failed to parse {} parameter ({})\"", key, value));
        return;
      }
      if (key == "limit") {
        limit = *number;
      } else {
        offset = *number;
      }
    } else {
      // Any other key is a column filter, and only eq is understood: id=eq.abc keeps rows whose id
      // reads "abc".
      if (!known(key)) return unknown_column(key);
      if (value.rfind("eq.", 0) != 0) {
        rest_error(res, 400, "PGRST100", fmt::format("\"failed to parse filter ({})\"", value));
        return;
      }
      filters.emplace_back(key, value.substr(3));
    }
  }

  std::vector<Json> rows;
  for (auto& row : table.rows) {
    const bool keep = std::all_of(filters.begin(), filters.end(), [&](const auto& filter) {
      // A null value never matches a filter.
      return !row[filter.first].is_null() && as_text(row[filter.first]) == filter.second;
    });
    if (keep) rows.push_back(std::move(row));
  }
  // Stable, so ties and an empty order keep the rows' built order.
  std::stable_sort(rows.begin(), rows.end(), [&](const Json& a, const Json& b) {
    for (const auto& term : order) {
      if (const int c = compare(a[term.column], b[term.column], term); c != 0) return c < 0;
    }
    return false;
  });
  Json out = Json::array();
  for (std::size_t i = offset; i < rows.size() && (!limit || out.size() < *limit); ++i) {
    Json row = Json::object();
    for (const auto& column : selected) row[column] = rows[i][column];
    out.push_back(std::move(row));
  }
  res.set_header("Content-Range", out.empty() ? std::string("*/*")
                                              : fmt::format("{}-{}/*", offset, offset + out.size() - 1));
  reply_json(res, 200, out, kJsonUtf8);
}

// One row per ownership whose product is in the catalogue; ownerships naming unknown slugs are
// skipped, and files_from does not change the row.
Table my_products_locked(Server::Impl& s, const Account& account) {
  Table table{"v_my_products",
              {"product_slug", "product_name", "kind", "latest_version", "latest_released_at",
               "release_notes_md", "latest_download_sizes", "purchased_at"},
              {}};
  for (const auto& owned : account.owned) {
    const Product* p = s.catalog.product(owned.product_slug);
    if (!p) continue;
    Json row{{"product_slug", p->slug}, {"product_name", p->name}, {"kind", p->kind}};
    row["latest_version"] = p->release ? Json(p->release->version) : Json(nullptr);
    row["latest_released_at"] = p->release && p->release->released_at ? Json(*p->release->released_at) : Json(nullptr);
    row["release_notes_md"] =
        p->release && p->release->release_notes_md ? Json(*p->release->release_notes_md) : Json(nullptr);
    // The view coalesces a missing release to an empty map, never to null.
    row["latest_download_sizes"] = p->release ? p->release->download_sizes : Json::object();
    row["purchased_at"] = owned.purchased_at;
    table.rows.push_back(std::move(row));
  }
  return table;
}

// Only the bearer's own row.
Table accounts_locked(const Account& account) {
  Json row{{"id", account.id}, {"email", account.email}};
  row["full_name"] = account.full_name ? Json(*account.full_name) : Json(nullptr);
  row["created_at"] = account.created_at;
  return Table{"accounts", {"id", "email", "full_name", "created_at"}, {std::move(row)}};
}

void claim_pending_purchases(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  static const std::string name = "rpc_claim_pending_purchases_v2";
  // Held for the whole claim, so two concurrent claims cannot both add the same product.
  std::scoped_lock lock(s.mutex);
  const auto account_id = authorize_locked(s, req, res, "function " + name);
  if (!account_id) return;
  // An empty or whitespace-only body counts as {}.
  const bool empty_body = req.body.find_first_not_of(" \t\r\n") == std::string::npos;
  const auto body = empty_body ? std::optional<Json>(Json::object()) : parse_json(req.body);
  if (!body || !body->is_object()) {
    rest_error(res, 400, "PGRST102", "Empty or invalid json");
    return;
  }
  // The function takes no arguments, so any key answers "function not found", listing the keys.
  if (!body->empty()) {
    std::string names;
    for (const auto& [key, value] : body->items()) names += (names.empty() ? "" : ", ") + key;
    rest_error(res, 404, "PGRST202",
               fmt::format("Could not find the function public.{}({}) in the schema cache", name, names),
               fmt::format("Searched for the function public.{} with parameters {}", name, names));
    return;
  }
  Account* account = s.catalog.account_by_id(*account_id);
  int claimed = 0;
  if (account) {
    // A slug already owned is skipped; a slug listed twice is added once, since the second pass
    // finds it owned.
    for (const auto& slug : account->pending) {
      const bool owned = std::any_of(account->owned.begin(), account->owned.end(),
                                     [&](const Ownership& o) { return o.product_slug == slug; });
      if (!owned) {
        account->owned.push_back(Ownership{slug, iso_time(s.now_locked()), std::nullopt});
        ++claimed;
      }
    }
    // Cleared even for skipped slugs, so a second claim returns 0.
    account->pending.clear();
  }
  // The reply is the count of new ownerships.
  reply_json(res, 200, claimed, kJsonUtf8);
}

}  // namespace

void handle_rest(Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
  const std::string rpc_prefix = "/rest/v1/rpc/";
  // RPC names and method are checked before the bearer, so an unknown function or wrong method
  // fails even without a token.
  if (req.path.rfind(rpc_prefix, 0) == 0) {
    const std::string name = req.path.substr(rpc_prefix.size());
    if (name != "rpc_claim_pending_purchases_v2") {
      rest_error(res, 404, "PGRST202",
                 fmt::format("Could not find the function public.{} without parameters in the schema cache", name));
    } else if (req.method != "POST") {
      rest_error(res, 405, "PGRST101", "Cannot use the " + req.method + " method on RPC to call a volatile function");
    } else {
      claim_pending_purchases(s, req, res);
    }
    return;
  }
  const std::string name = req.path.substr(std::string("/rest/v1/").size());
  if (name != "v_my_products" && name != "accounts") {
    rest_error(res, 404, "PGRST205", fmt::format("Could not find the table 'public.{}' in the schema cache", name));
    return;
  }
  if (req.method != "GET") {
    rest_error(res, 405, "PGRST117", "Unsupported HTTP method: " + req.method);
    return;
  }
  Table table;
  {
    std::scoped_lock lock(s.mutex);
    const auto account_id =
        authorize_locked(s, req, res, name == "accounts" ? "table accounts" : "view v_my_products");
    if (!account_id) return;
    const Account* account = s.catalog.account_by_id(*account_id);
    // A valid token whose account is gone gets an empty array, not an error.
    if (!account) {
      reply_json(res, 200, Json::array(), kJsonUtf8);
      return;
    }
    // The table is built under the lock; answer_table then works on this copy without it.
    table = name == "accounts" ? accounts_locked(*account) : my_products_locked(s, *account);
  }
  answer_table(req, res, std::move(table));
}

}  // namespace devbackend
