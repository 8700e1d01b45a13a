#include <gtest/gtest.h>

#include "support/json.h"
#include "support/text.h"

namespace hub::json {
namespace {

TEST(StrictJson, refuses_bad_documents) {
  const char* bad[] = {
      R"({"a":1,"a":2})",          // duplicate key
      R"({"o":{"k":1,"k":1}})",    // duplicate in a nested object
      R"({"a":1} x)",              // trailing text
      R"({"a":1}{})",              // a second value
      R"({"a":)",                  // truncated
      "",                          // nothing
      R"({'a':1})",                // not JSON
  };
  for (const char* text : bad) EXPECT_FALSE(parse_strict(text).has_value()) << text;
  EXPECT_TRUE(parse_strict(" {\"a\":[{\"k\":1},{\"k\":2}]} \n").has_value());
  EXPECT_TRUE(parse_strict(R"({"a":{"k":1},"b":{"k":1}})").has_value());  // same key in sibling objects
}

TEST(StrictJson, typed_getters) {
  Json o = *parse_strict(R"({"s":"x","n":5,"f":1.5,"neg":-3,"b":true,"nul":null,"big":18446744073709551615})");
  EXPECT_EQ(*get_string(o, "s"), "x");
  EXPECT_EQ(get_string(o, "n").error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(get_string(o, "missing").error(), "missing field `missing`");
  EXPECT_FALSE(get_string(o, "nul").has_value());
  EXPECT_EQ(*get_optional_string(o, "nul"), std::nullopt);
  EXPECT_EQ(*get_optional_string(o, "missing"), std::nullopt);
  EXPECT_FALSE(get_optional_string(o, "n").has_value());
  EXPECT_EQ(*get_int(o, "neg"), -3);
  EXPECT_FALSE(get_int(o, "f").has_value());  // a fraction where an integer is meant
  EXPECT_FALSE(get_uint(o, "neg").has_value());
  EXPECT_EQ(*get_uint(o, "big"), 18446744073709551615ull);
  EXPECT_FALSE(get_int(o, "big").has_value());
  EXPECT_EQ(*get_bool(o, "b"), true);
  EXPECT_FALSE(get_bool(o, "s").has_value());
}

TEST(JsonWriting, keeps_order_nulls_and_two_space_layout) {
  OJson o;
  o["z"] = 1;
  o["a"] = nullptr;
  o["m"] = OJson::array();
  EXPECT_EQ(dump_compact(o), R"({"z":1,"a":null,"m":[]})");
  EXPECT_EQ(dump_pretty(o), "{\n  \"z\": 1,\n  \"a\": null,\n  \"m\": []\n}");
  OJson bad = std::string("a\xff" "b");
  EXPECT_EQ(dump_compact(bad), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(Text, lossy_utf8_replaces_invalid_sequences) {
  EXPECT_EQ(support::lossy_utf8("plain"), "plain");
  EXPECT_EQ(support::lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(support::lossy_utf8("a\xFFz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(support::lossy_utf8("\xC3"), "\xEF\xBF\xBD");             // truncated sequence
  EXPECT_EQ(support::lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD");     // surrogate
  EXPECT_EQ(support::lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD");         // overlong
}

TEST(Text, trim_unicode_white_space) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},          // no-break space, ideographic space
      {"\xE2\x80\xA8\xE2\x80\x89", ""},      // line separator, thin space: all blank
      {"\xC2 x", "\xC2 x"},                   // a stray lead byte is text, not space
      {"x\xE2\x80", "x\xE2\x80"},             // a truncated sequence at the end stays
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(support::trim_unicode(in), out) << in;
}

}  // namespace
}  // namespace hub::json
