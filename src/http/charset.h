#pragma once

// Turns an answer's body bytes into UTF-8 text.

#include <optional>
#include <string>
#include <string_view>

namespace hub::http {

// The `charset` parameter of a Content-Type value, lower-cased and unquoted; none when absent.
std::optional<std::string> charset_of(std::string_view content_type);

// `body` decoded with the character set that `content_type` names, else as UTF-8. A character
// set the system does not know counts as UTF-8. Bytes that do not decode become U+FFFD; this
// never fails.
std::string decode_text(std::string_view body, const std::optional<std::string>& content_type);

}  // namespace hub::http
