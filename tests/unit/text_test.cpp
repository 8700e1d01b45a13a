#include "support/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hub::support {
namespace {

using namespace std::string_literals;

TEST(Text, lossy_utf8_replaces_invalid_sequences) {
  EXPECT_EQ(lossy_utf8("plain"), "plain");
  EXPECT_EQ(lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(lossy_utf8("a\xFFz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(lossy_utf8("\xC3"), "\xEF\xBF\xBD");          // truncated sequence
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD");      // overlong
}

TEST(Text, first_invalid_utf8_is_where_the_bad_sequence_starts) {
  const std::pair<std::string, size_t> cases[] = {
      {"", std::string::npos},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB9", std::string::npos},
      {"a\xFF", 1},
      {"\xC3\xA9\xC3(", 2},         // a sequence cut short by an ASCII byte
      {"ab\xE2\x82", 2},            // cut short by the end
      {"\xC3\xA9\xED\xA0\x80", 2},  // a surrogate
      {"x\xC0\xAF", 1},             // overlong
      {"\xF4\x90\x80\x80", 0},      // beyond U+10FFFF
      {"\x80", 0},                  // a continuation byte alone
  };
  for (const auto& [text, offset] : cases) {
    EXPECT_EQ(first_invalid_utf8(text), offset) << text;
    EXPECT_EQ(is_valid_utf8(text), offset == std::string::npos) << text;
  }
}

TEST(Text, trim_unicode_white_space) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},    // no-break space, ideographic space
      {"\xE2\x80\xA8\xE2\x80\x89", ""},  // line separator, thin space: all blank
      {"\xC2 x", "\xC2 x"},              // a stray lead byte is text, not space
      {"x\xE2\x80", "x\xE2\x80"},        // a truncated sequence at the end stays
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode(in), out) << in;
}

TEST(Text, listed_joins_the_last_part_with_its_own_word) {
  const std::vector<std::string> none;
  const std::vector<std::string> one{"a"};
  const std::vector<std::string> two{"a", "b"};
  const std::vector<std::string> three{"a", "b", "c"};
  EXPECT_EQ(listed(none), "");
  EXPECT_EQ(listed(one), "a");
  EXPECT_EQ(listed(two), "a and b");
  EXPECT_EQ(listed(three), "a, b and c");
  EXPECT_EQ(listed(two, ", and "), "a, and b");
  EXPECT_EQ(listed(three, ", and "), "a, b, and c");
}

// Each text holds at least one character that a message must not show raw: a C1 control such as
// NEL (U+0085), which some views take for a line break, or a bidirectional control, which makes
// the text around it read in another order ("abc\u202etxt.exe" shows as "abcexe.txt"). The hex
// column is the unquoted form the update messages use, the braced one the quoted form of the
// messages that name programs and pages.
TEST(Escaped, writes_out_controls_by_their_code_point_in_either_style) {
  struct Case {
    std::string text;
    std::string hex;
    std::string braced;
  } cases[] = {
      // C0 controls, NUL included, beside C1 controls from both ends of their range.
      {"a\x01z\xC2\x85y", R"(a\x01z\x85y)", R"("a\u{1}z\u{85}y")"},
      {"\0x\xC2\x9F"s, R"(\x00x\x9f)", R"("\u{0}x\u{9f}")"},
      {"\x1B[m\xC2\x9Bm", R"(\x1b[m\x9bm)", R"("\u{1b}[m\u{9b}m")"},  // terminal escapes, 7- and 8-bit
      // DEL and the first C1 control, which follows it.
      {"v\x7F\xC2\x80", R"(v\x7f\x80)", R"("v\u{7f}\u{80}")"},
      // The short escapes stay short; NEL beside them gets no short form.
      {"\n\r\t\xC2\x85", R"(\n\r\t\x85)", R"("\n\r\t\u{85}")"},
      // Bidirectional controls: overrides, embeddings, isolates and marks.
      {"abc\xE2\x80\xAEtxt.exe", R"(abc\u202etxt.exe)", R"("abc\u{202e}txt.exe")"},
      {"\xE2\x81\xA6x\xE2\x81\xA9", R"(\u2066x\u2069)", R"("\u{2066}x\u{2069}")"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", R"(\u202a\u202b\u202c\u202d)",
       R"("\u{202a}\u{202b}\u{202c}\u{202d}")"},
      {"\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F\xE2\x81\xA7\xE2\x81\xA8", R"(\u061c\u200e\u200f\u2067\u2068)",
       R"("\u{61c}\u{200e}\u{200f}\u{2067}\u{2068}")"},
      // Invalid UTF-8 becomes U+FFFD and does not swallow the control after it.
      {"\xC2\xC2\x85", "\xEF\xBF\xBD\\x85", "\"\xEF\xBF\xBD\\u{85}\""},
      {"\xE2\x80\xE2\x80\xAE!", "\xEF\xBF\xBD\\u202e!", "\"\xEF\xBF\xBD\\u{202e}!\""},
      {"\xFF\xE2\x81\xA6\xED\xA0\x80", "\xEF\xBF\xBD\\u2066\xEF\xBF\xBD", "\"\xEF\xBF\xBD\\u{2066}\xEF\xBF\xBD\""},
      // Quotes and backslashes: a backslash is always doubled, a quote escaped only when quoting.
      {"\"\\\xE2\x80\xAE\"", R"("\\\u202e")", R"("\"\\\u{202e}\"")"},
      {"C:\\x\xC2\x85\\u{85}", R"(C:\\x\x85\\u{85})", R"("C:\\x\u{85}\\u{85}")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped(c.text, ControlEscape::hex), c.hex) << c.hex;
    EXPECT_EQ(escaped(c.text, ControlEscape::braced, true), c.braced) << c.braced;
  }
}

TEST(Escaped, quoting_and_style_are_independent) {
  const std::string text = "say \"hi\"\xE2\x80\xAE";
  EXPECT_EQ(escaped(text, ControlEscape::hex, true), R"("say \"hi\"\u202e")");
  EXPECT_EQ(escaped(text, ControlEscape::braced), R"(say "hi"\u{202e})");
}

// The characters next to each escaped range, and ordinary text, come through unchanged: a message
// must still show names in any script, emoji joined by U+200D, and non-breaking spaces.
TEST(Escaped, leaves_the_neighbours_of_controls_and_other_text_as_they_are) {
  const std::string kept[] = {
      " ~",
      "\xC2\xA0",                                                       // U+00A0, after the C1 controls
      "\xD8\x9B\xD8\x9D",                                               // U+061B and U+061D, around U+061C
      "\xE2\x80\x8D\xE2\x80\x90",                                       // U+200D and U+2010, around U+200E and U+200F
      "\xE2\x80\xA7\xE2\x80\xAF",                                       // U+2027 and U+202F, around U+202A to U+202E
      "\xE2\x81\xA5\xE2\x81\xAA",                                       // U+2065 and U+206A, around U+2066 to U+2069
      "caf\xC3\xA9 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xF0\x9F\x8E\xB9",  // Latin, Hebrew, an emoji
      "\xEF\xBF\xBD",                                                   // U+FFFD given as such
  };
  for (const auto& text : kept) {
    EXPECT_EQ(escaped(text, ControlEscape::hex), text) << text;
    EXPECT_EQ(escaped(text, ControlEscape::braced, true), "\"" + text + "\"") << text;
  }
}

}  // namespace
}  // namespace hub::support
