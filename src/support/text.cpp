#include "support/text.h"

#include <fmt/format.h>

#include <cctype>
#include <utility>

namespace hub::support {

namespace {

// The UTF-8 sequence that starts at `i`: its length and whether it is valid. An invalid one is
// the maximal prefix of a sequence (at least one byte), after which decoding resynchronises.
struct Sequence {
  size_t length;
  bool valid;
};

Sequence sequence_at(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  unsigned char c = p[i];
  size_t len = 0;
  uint32_t cp = 0;
  if (c < 0x80) {
    return {1, true};
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07;
  } else {
    return {1, false};
  }
  size_t j = 1;
  for (; j < len && i + j < n && (p[i + j] & 0xC0) == 0x80; ++j) cp = (cp << 6) | (p[i + j] & 0x3F);
  bool valid = j == len && !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) &&
               !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) && !(cp >= 0xD800 && cp <= 0xDFFF);
  return {j, valid};
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  for (size_t i = 0; i < s.size();) {
    const Sequence sequence = sequence_at(s, i);
    // An invalid sequence is replaced whole, then decoding resumes on the next byte.
    out.append(sequence.valid ? s.substr(i, sequence.length) : kReplacement);
    i += sequence.length;
  }
  return out;
}

size_t first_invalid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const Sequence sequence = sequence_at(bytes, i);
    if (!sequence.valid) return i;
    i += sequence.length;
  }
  return std::string_view::npos;
}

bool is_valid_utf8(std::string_view bytes) {
  return first_invalid_utf8(bytes) == std::string_view::npos;
}

bool is_product_slug(std::string_view slug) {
  if (slug.size() < 2 || slug.size() > 48) return false;
  for (char c : slug) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool is_sha256_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text, std::string_view chars) {
  size_t a = text.find_first_not_of(chars);
  if (a == std::string_view::npos) return {};
  return text.substr(a, text.find_last_not_of(chars) - a + 1);
}

namespace {

// The code point that starts at `s[i]` and its length in bytes; an invalid sequence counts as a
// single byte U+FFFD.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  char32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (cc & 0x3F);
  }
  return {cp, len};
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [cp, len] = decode_at(s, begin);
    if (!is_unicode_white_space(cp)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    auto [cp, len] = decode_at(s, start);
    if (start + len != end || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string listed(const std::vector<std::string>& parts, std::string_view last) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += i + 1 == parts.size() ? last : ", ";
    out += parts[i];
  }
  return out;
}

std::string strip_query(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

namespace {

// The characters a message writes out by their code point: the C0 controls, DEL, the C1 controls,
// and the bidirectional controls, which would reorder the text around them on the screen.
bool is_escaped_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string escaped(std::string_view text, ControlEscape style, bool quote) {
  // Every sequence is valid after the replacement, so each step below decodes one whole code point.
  const std::string valid = lossy_utf8(text);
  std::string out = quote ? "\"" : "";
  for (size_t i = 0; i < valid.size();) {
    const auto [cp, length] = decode_at(valid, i);
    if (cp == '\\' || (quote && cp == '"')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (!is_escaped_control(cp)) {
      out.append(valid, i, length);
    } else if (style == ControlEscape::braced) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
    } else {
      // Two hex digits hold only U+00FF; above it the four-digit form, which every character
      // escaped here fits.
      out += cp <= 0xFF ? fmt::format("\\x{:02x}", static_cast<uint32_t>(cp))
                        : fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
    }
    i += length;
  }
  if (quote) out += '"';
  return out;
}

std::string redact_urls(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t a = text.find("http://", i);
    size_t b = text.find("https://", i);
    size_t start = std::min(a, b);
    if (start == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, start - i));
    size_t end = start;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != ')' &&
           text[end] != '"' && text[end] != '\'')
      ++end;
    out.append(strip_query(text.substr(start, end - start)));
    i = end;
  }
  return out;
}

}  // namespace hub::support
