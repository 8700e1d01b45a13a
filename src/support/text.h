#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hub::support {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True when `bytes` is valid UTF-8 throughout.
bool is_valid_utf8(std::string_view bytes);

// The offset of the first byte of the first invalid UTF-8 sequence in `bytes`; npos when there
// is none.
size_t first_invalid_utf8(std::string_view bytes);

// A product slug: 2 to 48 bytes, each of a-z, 0-9 or "_".
bool is_product_slug(std::string_view slug);

// SHA-256 text: exactly 64 characters of 0-9 and a-f (upper-case letters are refused).
bool is_sha256_text(std::string_view text);

// ASCII letters lowered; other bytes unchanged (header names, charset labels, error codes).
std::string ascii_lower(std::string_view text);

// `text` without leading and trailing `chars`.
std::string_view trim(std::string_view text, std::string_view chars = " \t\r\n");

// Unicode's White_Space property.
bool is_unicode_white_space(char32_t cp);

// `text` without leading and trailing Unicode white space. Bytes that are not valid UTF-8 count
// as text, never as white space.
std::string_view trim_unicode(std::string_view text);

// How `escaped` writes a character that has no short escape, always by its code point: "\x00",
// "\x85" and, beyond U+00FF, "\u202e"; or "\u{0}", "\u{85}" and "\u{202e}" as the messages that
// name programs have it.
enum class ControlEscape { hex, braced };

// `text` as a message shows it, with every control character that could break the line, vanish
// from it or reorder the text around it written out visibly: invalid UTF-8 replaced by U+FFFD, a
// backslash doubled, a line feed, carriage return and tab as "\n", "\r", "\t", and by `style`
// every other C0 control (NUL included), DEL, the C1 controls U+0080 to U+009F and the
// bidirectional controls U+061C, U+200E, U+200F, U+202A to U+202E and U+2066 to U+2069. With
// `quote`, a double quote is escaped too and the whole stands in double quotes. Every other
// character stays as it is.
std::string escaped(std::string_view text, ControlEscape style, bool quote = false);

// `parts` as a sentence lists them, the last joined by `last` and the others by ", ": "a", "a and b",
// "a, b and c" (or "a, b, and c" with ", and ").
std::string listed(const std::vector<std::string>& parts, std::string_view last = " and ");

// `url` without its query and fragment; pre-signed addresses carry their secret there.
std::string strip_query(std::string_view url);

// Every http(s) address inside a free text loses its query and fragment.
std::string redact_urls(std::string_view text);

}  // namespace hub::support
