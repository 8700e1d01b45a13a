// The strict reader against the JSON library's own: whatever the input, no exception, crash or
// leak; a document the library refuses is refused; one it accepts reads to the same tree unless a
// rule of ours (a zero byte, a byte-order mark, a repeated key, too deep a nesting) applies.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/json.h"

namespace {

using hub::json::Json;

bool holds_marker(const Json& value) {
  if (hub::json::is_repeated_key(value)) return true;
  if (value.is_structured()) {
    for (const auto& child : value) {
      if (holds_marker(child)) return true;
    }
  }
  return false;
}

// Every getter on every key of the tree, as a reader would call them.
void read_everything(const Json& value) {
  (void)hub::json::describe_value(value);
  (void)hub::json::dump_compact(value);
  if (value.is_object()) {
    for (const auto& [key, child] : value.items()) {
      (void)hub::json::field(value, key);
      (void)hub::json::optional_field(value, key);
      (void)hub::json::get_string(value, key);
      (void)hub::json::get_optional_bool(value, key);
      (void)hub::json::get_int(value, key);
      (void)hub::json::get_optional_uint(value, key);
      read_everything(child);
    }
  } else if (value.is_array()) {
    for (const auto& child : value) {
      (void)hub::json::as_uint(child);
      (void)hub::json::as_int(child);
      (void)hub::json::as_string(child);
      read_everything(child);
    }
  }
  static constexpr std::string_view kFields[] = {"a", "b", "c"};
  if (auto record = hub::json::Record::read(value, kFields)) {
    for (auto key : kFields) {
      (void)record->get_optional_string(key);
      (void)record->get_uint(key);
      (void)record->get_record(key, kFields);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = hub::json::parse_strict(text);
  const bool ours = text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF");
  const bool library_accepts = !ours && Json::accept(text);
  if (parsed) {
    if (!library_accepts) std::abort();
    read_everything(*parsed);
    if (!holds_marker(*parsed) && *parsed != Json::parse(text)) std::abort();
  } else if (library_accepts && parsed.error().find("nested deeper") == std::string::npos) {
    // Only a repeated key is no failure of ours; the library accepts what we refuse for depth.
    std::abort();
  }
  return 0;
}
