#pragma once

// Strict JSON reading and ordered JSON writing.
//
// Reading, for the backend's answers, the page's messages and the Hub's own files: malformed
// text, a byte-order mark, a zero byte, bytes that are not UTF-8, a number beyond the range of a
// double, or anything but white space after the value fails the parse, and no failure of the
// JSON library ever escapes as an exception. A failed parse says what is wrong and where, in
// lines and columns ("invalid JSON at line 3, column 7"). A key given twice does not fail the
// parse: it fails the read of the record that asks for that key (its value is kept as a marker
// that every getter and `as_*` reader refuses with "duplicate field `k`"), while a record that
// never asks for the key skips it with its value, like any other key it does not read. The typed
// getters then fail on a missing required key, a wrong type, or a fraction where an integer is
// meant; null for an optional value means absent; keys not asked for are ignored.
//
// `Record` reads one record in either of its two accepted forms: an object, or an array of its
// fields in declaration order.
//
// Writing: records keep their field order (ordered_json), absent optional values are written as
// null, invalid UTF-8 in texts is replaced rather than refused. Pretty output uses two-space
// indentation and ends without a line break.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace hub::json {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Every failure here is described by a short lower-case text such as
// "missing field `email`" or "invalid type: integer `5`, expected a string".
template <typename T>
using Read = tl::expected<T, std::string>;

// Values nested deeper than this fail the parse, so that no reader, copy or comparison of a
// parsed tree can run out of stack on a hostile document.
inline constexpr size_t kMaxDepth = 256;

Read<Json> parse_strict(std::string_view text);

// A place in a text as messages name it: "line 3, column 7". Lines are counted by line feeds and
// columns by characters (a UTF-8 sequence is one), both from 1; the offset at the end of the text
// names the place just after its last character.
std::string describe_position(std::string_view text, size_t offset);

// One step from a value to a value inside it: an array's element by its index, or an object's
// member by its key. A record's field gives both, as a record may be written either way.
struct Step {
  size_t index = 0;
  std::optional<std::string_view> key = std::nullopt;
};

enum class Locate { value, key };

// The offset in `text`, a text that parse_strict accepted, where the value reached from the root
// by `path` starts. Of a key given more than once, the second occurrence is taken: the one that
// a reader refuses. Locate::key gives where that member's key starts instead (for an array's
// element, still its value). Where the path leads nowhere, the deepest value reached on the way.
size_t locate(std::string_view text, std::span<const Step> path, Locate what = Locate::value);

// True for the marker that stands in a parsed tree for the value of a key given twice.
bool is_repeated_key(const Json& value);

// The serde-like name of a value's type for messages: "integer `5`", "string \"x\"", "null", "map"...
std::string describe_value(const Json& value);

// The reader's message for `value` where `expected` was wanted: "invalid type: {value}, expected
// {expected}", or "duplicate field `k`" when `value` is the marker of a repeated key.
std::string invalid_type(const Json& value, std::string_view expected);

Read<const Json*> field(const Json& object, std::string_view key);  // missing: error
// Missing or null: nullptr. A repeated key gives its marker, which every `as_*` reader refuses.
const Json* optional_field(const Json& object, std::string_view key);

Read<std::string> get_string(const Json& object, std::string_view key);
Read<std::optional<std::string>> get_optional_string(const Json& object, std::string_view key);
Read<bool> get_bool(const Json& object, std::string_view key);
Read<std::optional<bool>> get_optional_bool(const Json& object, std::string_view key);
Read<int64_t> get_int(const Json& object, std::string_view key);
Read<std::optional<int64_t>> get_optional_int(const Json& object, std::string_view key);
Read<uint64_t> get_uint(const Json& object, std::string_view key);
Read<std::optional<uint64_t>> get_optional_uint(const Json& object, std::string_view key);

// Value-level readers, for array elements and nested values.
Read<std::string> as_string(const Json& value);
Read<int64_t> as_int(const Json& value);
Read<uint64_t> as_uint(const Json& value);
Read<bool> as_bool(const Json& value);
Read<const Json*> as_object(const Json& value);
Read<const Json*> as_array(const Json& value);

// One record: a JSON object with the record's keys, or a JSON array of its fields in declaration
// order. In the array form an element missing at the end counts as a missing key and more
// elements than the record has fields fail the read. Asking for a key that is not among the
// record's fields is a mistake of the reader and fails in both forms.
//
//   constexpr std::string_view kFields[] = {"id", "email"};
//   json::Record user = HUB_TRY(json::Record::read(value, kFields));
//   std::string id = HUB_TRY(user.get_string("id"));
class Record {
 public:
  // `value` and `fields` are borrowed and must outlive the Record (the parsed tree, and a static
  // array of the reader).
  static Read<Record> read(const Json& value, std::span<const std::string_view> fields);

  // The value of `key`, nullptr when it is missing; null is a value here.
  Read<const Json*> find(std::string_view key) const;
  Read<const Json*> field(std::string_view key) const;  // missing: error

  Read<std::string> get_string(std::string_view key) const;
  Read<std::optional<std::string>> get_optional_string(std::string_view key) const;
  Read<bool> get_bool(std::string_view key) const;
  Read<std::optional<bool>> get_optional_bool(std::string_view key) const;
  Read<int64_t> get_int(std::string_view key) const;
  Read<std::optional<int64_t>> get_optional_int(std::string_view key) const;
  Read<uint64_t> get_uint(std::string_view key) const;
  Read<std::optional<uint64_t>> get_optional_uint(std::string_view key) const;
  // A nested record, required.
  Read<Record> get_record(std::string_view key, std::span<const std::string_view> fields) const;

 private:
  Record(const Json& value, std::span<const std::string_view> fields) : value_(&value), fields_(fields) {}

  const Json* value_;
  std::span<const std::string_view> fields_;
};

std::string dump_compact(const OJson& value);
std::string dump_compact(const Json& value);
std::string dump_pretty(const OJson& value);

}  // namespace hub::json
