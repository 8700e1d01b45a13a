#pragma once

// Strict JSON reading and ordered JSON writing.
//
// Reading, for the backend's answers and the Hub's own files: a key given twice, anything but
// white space after the value, or malformed text fails the parse. The typed getters then fail on
// a missing required key, a wrong type, or a fraction where an integer is meant; null for an
// optional value means absent; keys not asked for are ignored.
//
// Writing: records keep their field order (ordered_json), absent optional values are written as
// null, invalid UTF-8 in texts is replaced rather than refused. Pretty output uses two-space
// indentation and ends without a line break.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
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

Read<Json> parse_strict(std::string_view text);

// The serde-like name of a value's type for messages: "integer `5`", "string \"x\"", "null", "map"...
std::string describe_value(const Json& value);

Read<const Json*> field(const Json& object, std::string_view key);  // missing: error
const Json* optional_field(const Json& object, std::string_view key);  // missing or null: nullptr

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

std::string dump_compact(const OJson& value);
std::string dump_compact(const Json& value);
std::string dump_pretty(const OJson& value);

}  // namespace hub::json
