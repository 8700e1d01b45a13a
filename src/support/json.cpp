#include "support/json.h"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace hub::json {

namespace {

// Rejects duplicate keys while nlohmann parses: one set of seen keys per open object.
class DuplicateKeyCheck {
 public:
  bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
    (void)depth;
    switch (event) {
      case Json::parse_event_t::object_start:
        seen_.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen_.empty()) seen_.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!seen_.empty() && !seen_.back().insert(key).second) {
          duplicate_ = key;
          throw std::runtime_error("duplicate");
        }
        break;
      }
      default:
        break;
    }
    return true;
  }
  std::optional<std::string> duplicate_;

 private:
  std::vector<std::set<std::string>> seen_;
};

}  // namespace

Read<Json> parse_strict(std::string_view text) {
  DuplicateKeyCheck check;
  try {
    // The callback is copied by nlohmann, so keep the state behind a reference.
    Json value = Json::parse(
        text.begin(), text.end(),
        [&check](int depth, Json::parse_event_t event, Json& parsed) { return check(depth, event, parsed); });
    return value;
  } catch (const Json::parse_error& e) {
    return tl::unexpected(std::string(e.what()));
  } catch (const std::runtime_error&) {
    if (check.duplicate_) return tl::unexpected(fmt::format("duplicate field `{}`", *check.duplicate_));
    return tl::unexpected(std::string("malformed JSON"));
  }
}

std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string: return fmt::format("string {}", dump_compact(value));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {

std::string invalid(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(value), expected);
}

}  // namespace

Read<const Json*> field(const Json& object, std::string_view key) {
  if (!object.is_object()) return tl::unexpected(invalid(object, "a map"));
  auto it = object.find(key);
  if (it == object.end()) return tl::unexpected(fmt::format("missing field `{}`", key));
  return &*it;
}

const Json* optional_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Read<std::string> as_string(const Json& value) {
  if (!value.is_string()) return tl::unexpected(invalid(value, "a string"));
  return value.get<std::string>();
}

Read<int64_t> as_int(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    if (v <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v);
    return tl::unexpected(fmt::format("invalid value: integer `{}`, expected i64", v));
  }
  return tl::unexpected(invalid(value, "i64"));
}

Read<uint64_t> as_uint(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    return tl::unexpected(fmt::format("invalid value: integer `{}`, expected u64", value.get<int64_t>()));
  }
  return tl::unexpected(invalid(value, "u64"));
}

Read<bool> as_bool(const Json& value) {
  if (!value.is_boolean()) return tl::unexpected(invalid(value, "a boolean"));
  return value.get<bool>();
}

Read<const Json*> as_object(const Json& value) {
  if (!value.is_object()) return tl::unexpected(invalid(value, "a map"));
  return &value;
}

Read<const Json*> as_array(const Json& value) {
  if (!value.is_array()) return tl::unexpected(invalid(value, "a sequence"));
  return &value;
}

namespace {

template <typename T, typename F>
Read<T> required(const Json& object, std::string_view key, F convert) {
  auto f = field(object, key);
  if (!f) return tl::unexpected(f.error());
  auto v = convert(**f);
  if (!v) return tl::unexpected(v.error());
  return *v;
}

template <typename T, typename F>
Read<std::optional<T>> optional(const Json& object, std::string_view key, F convert) {
  if (!object.is_object()) return tl::unexpected(invalid(object, "a map"));
  const Json* f = optional_field(object, key);
  if (f == nullptr) return std::optional<T>();
  auto v = convert(*f);
  if (!v) return tl::unexpected(v.error());
  return std::optional<T>(*v);
}

}  // namespace

Read<std::string> get_string(const Json& o, std::string_view k) { return required<std::string>(o, k, as_string); }
Read<std::optional<std::string>> get_optional_string(const Json& o, std::string_view k) {
  return optional<std::string>(o, k, as_string);
}
Read<bool> get_bool(const Json& o, std::string_view k) { return required<bool>(o, k, as_bool); }
Read<std::optional<bool>> get_optional_bool(const Json& o, std::string_view k) { return optional<bool>(o, k, as_bool); }
Read<int64_t> get_int(const Json& o, std::string_view k) { return required<int64_t>(o, k, as_int); }
Read<std::optional<int64_t>> get_optional_int(const Json& o, std::string_view k) {
  return optional<int64_t>(o, k, as_int);
}
Read<uint64_t> get_uint(const Json& o, std::string_view k) { return required<uint64_t>(o, k, as_uint); }
Read<std::optional<uint64_t>> get_optional_uint(const Json& o, std::string_view k) {
  return optional<uint64_t>(o, k, as_uint);
}

std::string dump_compact(const OJson& value) {
  return value.dump(-1, ' ', false, OJson::error_handler_t::replace);
}
std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_pretty(const OJson& value) { return value.dump(2, ' ', false, OJson::error_handler_t::replace); }

}  // namespace hub::json
