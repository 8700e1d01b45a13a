#include "support/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "support/text.h"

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

// What stopped a parse. The library tells where a syntax error or a number out of range was
// found; too deep a nesting is found by the builder, which is told no places.
enum class Stop { none, syntax, number_out_of_range, too_deep, other };

// Builds the tree from the parser's events. Unlike the library's own builder it never throws: a
// failure (a syntax error, a number beyond a double's range, too deep a nesting) only records
// what it was and stops the parse. The value of a key given a second time in one object is
// parsed and dropped, and the key's entry becomes the marker.
class TreeBuilder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool value) override { return add(Json(value)); }
  bool number_integer(number_integer_t value) override { return add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return add(Json(value)); }
  bool string(string_t& value) override { return add(Json(std::move(value))); }
  bool binary(binary_t&) override { return fail(Stop::other); }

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

  // `position` counts the bytes the library had read when it gave up, the one it stopped at
  // included.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    position_ = position;
    // The library's number for a number that does not fit a double.
    constexpr int kNumberOverflow = 406;
    return fail(e.id == kNumberOverflow ? Stop::number_out_of_range : Stop::syntax);
  }

  Json& root() { return root_; }
  Stop stop() const { return stop_; }
  size_t position() const { return position_; }
  // True once the root value is whole, so that whatever fails after it is text after the value.
  bool complete() const { return complete_; }

 private:
  bool fail(Stop why) {
    if (stop_ == Stop::none) stop_ = why;
    return false;
  }

  bool too_deep() { return fail(Stop::too_deep); }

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
    complete_ = open_.empty();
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
    complete_ = open_.empty();
    return true;
  }

  Json root_;
  // The open containers, innermost last. The pointers stay valid: an array's elements move only
  // when it grows, and only the innermost open container ever grows.
  std::vector<Json*> open_;
  Json* slot_ = nullptr;
  bool drop_next_ = false;
  size_t dropping_ = 0;  // open containers inside a dropped value
  Stop stop_ = Stop::none;
  size_t position_ = 0;
  bool complete_ = false;
};

// The scanners below walk texts that are JSON as far as they are asked to go (the parser has read
// that far), so they only find where things are and check nothing. A token ends where the
// parser's own would, so that the token the parser stopped at is found.

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skip_space(std::string_view text, size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

bool is_digit(std::string_view text, size_t at) {
  return at < text.size() && text[at] >= '0' && text[at] <= '9';
}

size_t digits_end(std::string_view text, size_t at) {
  while (is_digit(text, at)) ++at;
  return at;
}

// One past the longest number that starts at `at`.
size_t number_end(std::string_view text, size_t at) {
  size_t end = at + (text[at] == '-' ? 1 : 0);
  end = text.substr(end).starts_with('0') ? end + 1 : digits_end(text, end);
  if (end < text.size() && text[end] == '.' && is_digit(text, end + 1)) end = digits_end(text, end + 1);
  if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
    size_t exponent = end + 1;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
    if (is_digit(text, exponent)) end = digits_end(text, exponent);
  }
  return end;
}

// One past the part of true, false or null that starts at `at` (the whole word when it is one).
size_t literal_end(std::string_view text, size_t at) {
  for (std::string_view word : {"true", "false", "null"}) {
    if (word[0] != text[at]) continue;
    size_t end = at;
    while (end < text.size() && end - at < word.size() && text[end] == word[end - at]) ++end;
    return end;
  }
  return at;
}

// One past the token that starts at `at`, a byte of the text: a string with its quotes, a number,
// a literal or the part of one that is right; any other byte stands alone. The result is always
// past `at`, so a walk from token to token moves on.
size_t token_end(std::string_view text, size_t at) {
  if (text[at] == '"') {
    for (size_t i = at + 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return text.size();
  }
  const size_t end = text[at] == '-' || is_digit(text, at) ? number_end(text, at) : literal_end(text, at);
  return std::max(end, at + 1);
}

// One past the value that starts at `at`, nested values included.
size_t value_end(std::string_view text, size_t at) {
  size_t depth = 0;
  do {
    at = skip_space(text, at);
    if (at >= text.size()) break;
    if (text[at] == '{' || text[at] == '[') ++depth;
    if ((text[at] == '}' || text[at] == ']') && depth > 0) --depth;
    at = token_end(text, at);
  } while (depth > 0);
  return at;
}

// The offset of the bracket that opens the first value nested deeper than kMaxDepth.
size_t too_deep_at(std::string_view text) {
  size_t depth = 0;
  for (size_t at = skip_space(text, 0); at < text.size(); at = skip_space(text, token_end(text, at))) {
    if (text[at] == '{' || text[at] == '[') {
      if (++depth > kMaxDepth) return at;
    } else if ((text[at] == '}' || text[at] == ']') && depth > 0) {
      --depth;
    }
  }
  return text.size();
}

// True unless `token` is a string that the library could not read to its end. Such a string
// still looks whole to the scanner when it breaks at its last byte: left open at the end of the
// text, or closed by a quote before an escape is finished ("\u12", or a first surrogate without its
// second). The fault is then at that byte, not where the string starts.
bool read_whole(std::string_view token) {
  return !token.starts_with('"') || Json::accept(token);
}

// Where a text stops being JSON, from the place the library gave up at (`last`, the offset of the
// last byte it read): a token it refused whole (a structural character, a literal, a number or a
// string where none belongs) is at fault from its start; a token broken inside, or white space,
// at that byte. `last` is always a byte of the text, so the walk never needs the text's end: a
// syntax error found at the end is told apart before this is asked, and a number out of range is
// reported once the byte that ended the number has been given back, at the number's last byte.
size_t fault_at(std::string_view text, size_t last) {
  for (size_t at = skip_space(text, 0); at <= last; at = skip_space(text, token_end(text, at))) {
    const size_t end = token_end(text, at);
    if (last < end) return end == last + 1 && read_whole(text.substr(at, end - at)) ? at : last;
  }
  return last;
}

std::string stopped(std::string_view text, const TreeBuilder& builder) {
  auto at = [&](std::string_view what, size_t offset) {
    return fmt::format("{} at {}", what, describe_position(text, offset));
  };
  // The library counts the byte it stopped at, and one past the end when the text ran out.
  const size_t last = builder.position() > 0 ? builder.position() - 1 : 0;
  switch (builder.stop()) {
    case Stop::too_deep:
      return at(fmt::format("values nested deeper than {} levels", kMaxDepth), too_deep_at(text));
    case Stop::number_out_of_range:
      return at("a number beyond the range of a double", fault_at(text, last));
    case Stop::syntax:
      break;
    default:
      return "malformed JSON";
  }
  if (last >= text.size()) return at("unexpected end of the text", text.size());
  // The library stops within or just after the first sequence of a string that is not UTF-8, and
  // at any byte outside a string that cannot begin a token, so a bad sequence that starts no later
  // than where it stopped is the fault.
  if (size_t bad = support::first_invalid_utf8(text); bad <= last) return at("bytes that are not UTF-8", bad);
  const size_t fault = fault_at(text, last);
  return at(builder.complete() ? "text after the JSON value" : "invalid JSON", fault);
}

}  // namespace

Read<Json> parse_strict(std::string_view text) {
  // The library reads a zero byte as the end of the text and skips a byte-order mark; neither is
  // white space, so both fail here before it sees them. A zero byte cannot stand inside a string
  // either: JSON writes it escaped.
  if (auto zero = text.find('\0'); zero != std::string_view::npos) {
    return tl::unexpected(fmt::format("a zero byte at {}", describe_position(text, zero)));
  }
  if (text.starts_with("\xEF\xBB\xBF")) {
    return tl::unexpected(fmt::format("a byte-order mark at {}", describe_position(text, 0)));
  }
  TreeBuilder builder;
  try {
    if (Json::sax_parse(text.begin(), text.end(), &builder)) return std::move(builder.root());
  } catch (const std::exception& e) {
    return tl::unexpected(fmt::format("malformed JSON: {}", e.what()));
  } catch (...) {
    return tl::unexpected(std::string("malformed JSON"));
  }
  return tl::unexpected(stopped(text, builder));
}

std::string describe_position(std::string_view text, size_t offset) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Continuation bytes belong to the character their sequence began.
      ++column;
    }
  }
  return fmt::format("line {}, column {}", line, column);
}

size_t locate(std::string_view text, std::span<const Step> path, Locate what) {
  size_t at = skip_space(text, 0);
  size_t key_at = at;
  for (const Step& step : path) {
    if (at >= text.size() || (text[at] != '{' && text[at] != '[')) break;
    const bool object = text[at] == '{';
    size_t found = std::string_view::npos, found_key = found;
    size_t i = skip_space(text, at + 1);
    for (size_t index = 0, matches = 0; matches < 2 && i < text.size() && text[i] != '}' && text[i] != ']'; ++index) {
      const size_t member = i;
      bool match = !object && index == step.index;
      if (object) {
        const size_t key_end = token_end(text, i);
        auto key = parse_strict(text.substr(i, key_end - i));
        match = step.key && key && key->is_string() && key->get_ref<const std::string&>() == *step.key;
        i = skip_space(text, skip_space(text, key_end) + 1);  // past the colon
      }
      if (match) {
        found = i;
        found_key = member;
        // An array has one element of an index; an object's key given again is the one refused.
        matches += object ? 1 : 2;
      }
      i = skip_space(text, value_end(text, i));
      if (i < text.size() && text[i] == ',') i = skip_space(text, i + 1);
    }
    if (found == std::string_view::npos) break;
    at = found;
    key_at = found_key;
  }
  return what == Locate::key ? key_at : at;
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
