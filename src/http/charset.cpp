#include "http/charset.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

#include "support/text.h"

namespace hub::http {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Converts with iconv, replacing each byte that does not decode and resuming after it.
std::string convert(iconv_t cd, std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::vector<char> buffer(16384);
  char* in = const_cast<char*>(body.data());
  size_t in_left = body.size();
  while (true) {
    char* dst = buffer.data();
    size_t dst_left = buffer.size();
    size_t rc = in_left == 0 ? iconv(cd, nullptr, nullptr, &dst, &dst_left) : iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer.data(), buffer.size() - dst_left);
    if (rc != static_cast<size_t>(-1)) {
      if (in_left == 0) break;
      continue;
    }
    if (errno == E2BIG) continue;
    // EILSEQ, or EINVAL for a sequence cut off at the end: replace one byte and go on.
    out.append(kReplacement);
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (in_left == 0) break;
  }
  return out;
}

}  // namespace

std::optional<std::string> charset_of(std::string_view content_type) {
  size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    size_t next = rest.find(';');
    std::string_view param = support::trim(rest.substr(0, next));
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && support::ascii_lower(support::trim(param.substr(0, eq))) == "charset") {
      std::string_view value = support::trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return support::ascii_lower(value);
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return std::nullopt;
}

std::string decode_text(std::string_view body, const std::optional<std::string>& content_type) {
  std::optional<std::string> charset = content_type ? charset_of(*content_type) : std::nullopt;
  if (!charset || *charset == "utf-8" || *charset == "utf8") return support::lossy_utf8(body);
  iconv_t cd = iconv_open("UTF-8", charset->c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return support::lossy_utf8(body);
  std::string text = convert(cd, body);
  iconv_close(cd);
  // iconv's output is UTF-8 already; this only guards against a converter that passes bytes on.
  return support::lossy_utf8(text);
}

}  // namespace hub::http
