#include "support/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

// Propagates a failed read, as HUB_TRY does one level up.
#define HUB_JSON_TRY(expr)                                                       \
  ({                                                                             \
    auto&& hub_json_try_ = (expr);                                               \
    if (!hub_json_try_) return tl::unexpected(std::move(hub_json_try_).error()); \
    std::move(hub_json_try_).value();                                            \
  })

namespace hub::json {

namespace {

// The marker of a repeated key is a binary value holding the key's bytes: JSON text can never
// produce a binary value, so the marker cannot be mistaken for anything the sender wrote, and it
// carries the key into the message of whichever reader meets it.
Json repeated_key_marker(const std::string& key) {
  return Json::binary(std::vector<std::uint8_t>(key.begin(), key.end()));
}

std::string repeated_key_name(const Json& marker) {
  const auto& bytes = marker.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

// Builds the tree from the parser's events. Unlike the library's own builder it never throws: a
// failure (a syntax error, a number beyond a double's range, too deep a nesting) only records its
// message and stops the parse. The value of a key given a second time in one object is parsed
// and dropped, and the key's entry becomes the marker.
class TreeBuilder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool value) override { return add(Json(value)); }
  bool number_integer(number_integer_t value) override { return add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return add(Json(value)); }
  bool string(string_t& value) override { return add(Json(std::move(value))); }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& key) override {
    if (dropping_ > 0) return true;
    Json& object = *open_.back();
    auto [it, inserted] = object.get_ref<Json::object_t&>().emplace(key, nullptr);
    if (!inserted) {
      it->second = repeated_key_marker(key);
      drop_next_ = true;
    }
    slot_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(e.what());
  }

  Json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  bool too_deep() { return fail(fmt::format("values nested deeper than {} levels", kMaxDepth)); }

  // Where the next complete value goes: the root, the end of the open array, or the slot of the
  // key just read. Returns nullptr when the value belongs to a repeated key and is dropped.
  Json* place() {
    if (drop_next_) {
      drop_next_ = false;
      return nullptr;
    }
    if (open_.empty()) return &root_;
    Json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(nullptr);
      return &container.back();
    }
    return slot_;
  }

  bool add(Json value) {
    if (dropping_ > 0) return true;
    if (Json* target = place()) *target = std::move(value);
    return true;
  }

  bool open(Json empty) {
    if (open_.size() + dropping_ >= kMaxDepth) return too_deep();
    if (dropping_ > 0) {
      ++dropping_;
      return true;
    }
    Json* target = place();
    if (target == nullptr) {
      dropping_ = 1;
      return true;
    }
    *target = std::move(empty);
    open_.push_back(target);
    return true;
  }

  bool close() {
    if (dropping_ > 0) {
      --dropping_;
      return true;
    }
    open_.pop_back();
    return true;
  }

  Json root_;
  // The open containers, innermost last. The pointers stay valid: an array's elements move only
  // when it grows, and only the innermost open container ever grows.
  std::vector<Json*> open_;
  Json* slot_ = nullptr;
  bool drop_next_ = false;
  size_t dropping_ = 0;  // open containers inside a dropped value
  std::string error_;
};

}  // namespace

Read<Json> parse_strict(std::string_view text) {
  // The library reads a zero byte as the end of the text and skips a byte-order mark; neither is
  // white space, so both fail here before it sees them. A zero byte cannot stand inside a string
  // either: JSON writes it escaped.
  if (auto zero = text.find('\0'); zero != std::string_view::npos) {
    return tl::unexpected(fmt::format("zero byte at offset {}", zero));
  }
  if (text.starts_with("\xEF\xBB\xBF")) return tl::unexpected(std::string("byte-order mark before the value"));
  TreeBuilder builder;
  try {
    if (Json::sax_parse(text.begin(), text.end(), &builder)) return std::move(builder.root());
  } catch (const std::exception& e) {
    return tl::unexpected(fmt::format("malformed JSON: {}", e.what()));
  } catch (...) {
    return tl::unexpected(std::string("malformed JSON"));
  }
  if (builder.error().empty()) return tl::unexpected(std::string("malformed JSON"));
  return tl::unexpected(builder.error());
}

bool is_repeated_key(const Json& value) {
  return value.is_binary();
}

std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string:
      return fmt::format("string {}", dump_compact(value));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return fmt::format("the repeated key `{}`", repeated_key_name(value));
    default:
      return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  if (is_repeated_key(value)) return fmt::format("duplicate field `{}`", repeated_key_name(value));
  return fmt::format("invalid type: {}, expected {}", describe_value(value), expected);
}

namespace {

// The value under `key`, nullptr when it is missing; fails on a value that is no object.
Read<const Json*> lookup(const Json& object, std::string_view key) {
  if (!object.is_object()) return tl::unexpected(invalid_type(object, "a map"));
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

std::string missing(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

// A found value must not be the marker of a repeated key.
Read<const Json*> checked(Read<const Json*> found) {
  if (found && *found != nullptr && is_repeated_key(**found)) {
    return tl::unexpected(fmt::format("duplicate field `{}`", repeated_key_name(**found)));
  }
  return found;
}

template <typename T, typename F>
Read<T> required(Read<const Json*> found, std::string_view key, F convert) {
  const Json* value = HUB_JSON_TRY(found);
  if (value == nullptr) return tl::unexpected(missing(key));
  return convert(*value);
}

template <typename T, typename F>
Read<std::optional<T>> optional(Read<const Json*> found, F convert) {
  const Json* value = HUB_JSON_TRY(found);
  if (value == nullptr || value->is_null()) return std::optional<T>();
  auto converted = convert(*value);
  if (!converted) return tl::unexpected(std::move(converted).error());
  return std::optional<T>(std::move(*converted));
}

}  // namespace

Read<const Json*> field(const Json& object, std::string_view key) {
  const Json* value = HUB_JSON_TRY(checked(lookup(object, key)));
  if (value == nullptr) return tl::unexpected(missing(key));
  return value;
}

const Json* optional_field(const Json& object, std::string_view key) {
  auto found = lookup(object, key);
  if (!found || *found == nullptr || (*found)->is_null()) return nullptr;
  return *found;
}

Read<std::string> as_string(const Json& value) {
  if (!value.is_string()) return tl::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Read<int64_t> as_int(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    if (v <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v);
    return tl::unexpected(fmt::format("invalid value: integer `{}`, expected i64", v));
  }
  return tl::unexpected(invalid_type(value, "i64"));
}

Read<uint64_t> as_uint(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    return tl::unexpected(fmt::format("invalid value: integer `{}`, expected u64", value.get<int64_t>()));
  }
  return tl::unexpected(invalid_type(value, "u64"));
}

Read<bool> as_bool(const Json& value) {
  if (!value.is_boolean()) return tl::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Read<const Json*> as_object(const Json& value) {
  if (!value.is_object()) return tl::unexpected(invalid_type(value, "a map"));
  return &value;
}

Read<const Json*> as_array(const Json& value) {
  if (!value.is_array()) return tl::unexpected(invalid_type(value, "a sequence"));
  return &value;
}

Read<std::string> get_string(const Json& o, std::string_view k) {
  return required<std::string>(checked(lookup(o, k)), k, as_string);
}
Read<std::optional<std::string>> get_optional_string(const Json& o, std::string_view k) {
  return optional<std::string>(checked(lookup(o, k)), as_string);
}
Read<bool> get_bool(const Json& o, std::string_view k) {
  return required<bool>(checked(lookup(o, k)), k, as_bool);
}
Read<std::optional<bool>> get_optional_bool(const Json& o, std::string_view k) {
  return optional<bool>(checked(lookup(o, k)), as_bool);
}
Read<int64_t> get_int(const Json& o, std::string_view k) {
  return required<int64_t>(checked(lookup(o, k)), k, as_int);
}
Read<std::optional<int64_t>> get_optional_int(const Json& o, std::string_view k) {
  return optional<int64_t>(checked(lookup(o, k)), as_int);
}
Read<uint64_t> get_uint(const Json& o, std::string_view k) {
  return required<uint64_t>(checked(lookup(o, k)), k, as_uint);
}
Read<std::optional<uint64_t>> get_optional_uint(const Json& o, std::string_view k) {
  return optional<uint64_t>(checked(lookup(o, k)), as_uint);
}

Read<Record> Record::read(const Json& value, std::span<const std::string_view> fields) {
  if (value.is_array()) {
    if (value.size() > fields.size()) {
      return tl::unexpected(
          fmt::format("invalid length {}, expected a record of {} fields", value.size(), fields.size()));
    }
  } else if (!value.is_object()) {
    return tl::unexpected(invalid_type(value, "a map or a sequence"));
  }
  return Record(value, fields);
}

Read<const Json*> Record::find(std::string_view key) const {
  auto declared = std::find(fields_.begin(), fields_.end(), key);
  if (declared == fields_.end()) return tl::unexpected(fmt::format("`{}` is not a field of this record", key));
  if (value_->is_object()) return checked(lookup(*value_, key));
  auto index = static_cast<size_t>(declared - fields_.begin());
  if (index >= value_->size()) return nullptr;
  return &(*value_)[index];
}

Read<const Json*> Record::field(std::string_view key) const {
  const Json* value = HUB_JSON_TRY(find(key));
  if (value == nullptr) return tl::unexpected(missing(key));
  return value;
}

Read<std::string> Record::get_string(std::string_view k) const {
  return required<std::string>(find(k), k, as_string);
}
Read<std::optional<std::string>> Record::get_optional_string(std::string_view k) const {
  return optional<std::string>(find(k), as_string);
}
Read<bool> Record::get_bool(std::string_view k) const {
  return required<bool>(find(k), k, as_bool);
}
Read<std::optional<bool>> Record::get_optional_bool(std::string_view k) const {
  return optional<bool>(find(k), as_bool);
}
Read<int64_t> Record::get_int(std::string_view k) const {
  return required<int64_t>(find(k), k, as_int);
}
Read<std::optional<int64_t>> Record::get_optional_int(std::string_view k) const {
  return optional<int64_t>(find(k), as_int);
}
Read<uint64_t> Record::get_uint(std::string_view k) const {
  return required<uint64_t>(find(k), k, as_uint);
}
Read<std::optional<uint64_t>> Record::get_optional_uint(std::string_view k) const {
  return optional<uint64_t>(find(k), as_uint);
}
Read<Record> Record::get_record(std::string_view k, std::span<const std::string_view> fields) const {
  const Json* value = HUB_JSON_TRY(field(k));
  return Record::read(*value, fields);
}

std::string dump_compact(const OJson& value) {
  return value.dump(-1, ' ', false, OJson::error_handler_t::replace);
}
std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string dump_pretty(const OJson& value) {
  return value.dump(2, ' ', false, OJson::error_handler_t::replace);
}

}  // namespace hub::json
