#include "support/json.h"

#include <gtest/gtest.h>

#include "error/error.h"

namespace hub::json {
namespace {

std::string nested(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(StrictJson, refuses_bad_documents) {
  using namespace std::string_literals;
  const std::string bad[] = {
      R"({"a":1} x)",           // trailing text
      R"({"a":1}{})",           // a second value
      "{\"a\":1}\0"s,           // a zero byte after the value
      "{\"a\":1}\0{\"b\":2}"s,  // a zero byte, then more text
      "{\"a\":\"x\0y\"}"s,      // a raw zero byte inside a string
      "\xEF\xBB\xBF{}",         // a byte-order mark
      R"({"a":)",               // truncated
      "",                       // nothing
      R"({'a':1})",             // not JSON
      "1e400",                  // beyond a double, at any depth
      R"({"x":-1e999})",
      R"([-1e999*/p"])",  // found by fuzzing: out of range before the text turns malformed
      R"([1,[2,{"a":{"b":[1e400]}}]])",
      R"({"a":1,"a":{"b":1e400}})",                  // also inside the dropped value of a repeated key
      "{\"s\":\"\xff\"}",                            // not UTF-8
      nested(kMaxDepth + 1),                         // nested too deep for the readers' stack
      R"({"a":1,"a":[)" + nested(kMaxDepth) + "]}",  // also where it would be dropped
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_strict(text).has_value()) << text;
  const std::string good[] = {
      " {\"a\":[{\"k\":1},{\"k\":2}]} \n\t\r",
      R"({"a":{"k":1},"b":{"k":1}})",  // same key in sibling objects
      R"({"a":1,"a":2})",              // a repeated key fails only the record that reads it
      "1.7e308",
      "-1e-400",      // too small is zero, not out of range
      "\"\\u0000\"",  // an escaped zero is text
      nested(kMaxDepth),
  };
  for (const auto& text : good) EXPECT_TRUE(parse_strict(text).has_value()) << text;
}

// Each failure says in the Hub's words what stopped the parse and where: lines count line feeds,
// columns characters, so "é" is one column.
TEST(StrictJson, a_failure_says_what_and_where) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      // Where the text stops being JSON: a token refused whole, from its first character...
      {"{'a':1}", "invalid JSON at line 1, column 2"},
      {"[1 23]", "invalid JSON at line 1, column 4"},
      {R"({"a" "b"})", "invalid JSON at line 1, column 6"},
      {"{\"a\":1,}", "invalid JSON at line 1, column 8"},
      {"[\n  \"caf\xC3\xA9\" 5]", "invalid JSON at line 2, column 10"},
      {"[\xC3\xA9]", "invalid JSON at line 1, column 2"},  // UTF-8, but outside a string
      // ...one broken inside at the character that breaks it.
      {R"(["ab\q"])", "invalid JSON at line 1, column 6"},
      {"[\"a\nb\"]", "invalid JSON at line 1, column 4"},  // a raw line feed in a string
      // ...also where that character is the last the text has, or the quote an escape did not want.
      {R"(["ab\q)", "invalid JSON at line 1, column 6"},
      {"[\"a\x01", "invalid JSON at line 1, column 4"},
      {R"(["\u12"])", "invalid JSON at line 1, column 7"},
      {R"(["\uD800"])", "invalid JSON at line 1, column 9"},
      {"[truex]", "invalid JSON at line 1, column 6"},
      {"[tru e]", "invalid JSON at line 1, column 5"},
      {"[1.]", "invalid JSON at line 1, column 4"},
      {"[-]", "invalid JSON at line 1, column 3"},
      {"[1,\n", "unexpected end of the text at line 2, column 1"},
      {R"(["abc)", "unexpected end of the text at line 1, column 6"},
      {"", "unexpected end of the text at line 1, column 1"},
      {"[] x", "text after the JSON value at line 1, column 4"},
      {"{}\n{}", "text after the JSON value at line 2, column 1"},
      {"01", "text after the JSON value at line 1, column 2"},
      {"[\"\xC3\xA9\", \"\xC3\xA9\xFF\"]", "bytes that are not UTF-8 at line 1, column 9"},
      {"[\"\xC3\"]", "bytes that are not UTF-8 at line 1, column 3"},                 // cut short
      {"[\"a\", \"\xED\xA0\x80\"]", "bytes that are not UTF-8 at line 1, column 8"},  // a surrogate
      {"{\"\xC0\xAF\": 1}", "bytes that are not UTF-8 at line 1, column 3"},          // overlong, in a key
      {"[1,\n 2e400]", "a number beyond the range of a double at line 2, column 2"},
      {"[\n  -1e999*/p\"]", "a number beyond the range of a double at line 2, column 3"},
      // At the very end of the text, where no token follows to stop at.
      {"1e400", "a number beyond the range of a double at line 1, column 1"},
      {"-1E+400", "a number beyond the range of a double at line 1, column 1"},
      {"[1,\n 2e400", "a number beyond the range of a double at line 2, column 2"},
      {"{\"a\": 1e400", "a number beyond the range of a double at line 1, column 7"},
      {"1e400 ", "a number beyond the range of a double at line 1, column 1"},
      {"[tru", "unexpected end of the text at line 1, column 5"},
      {"[1e", "unexpected end of the text at line 1, column 4"},
      {"-", "unexpected end of the text at line 1, column 2"},
      {"[\"ab\\", "unexpected end of the text at line 1, column 6"},
      // A number beyond a double without an exponent, its digits running to the end of the text.
      {"1" + std::string(400, '0'), "a number beyond the range of a double at line 1, column 1"},
      {"[2, -" + std::string(400, '9'), "a number beyond the range of a double at line 1, column 5"},
      {"{\"n\": 1" + std::string(400, '0') + ".25", "a number beyond the range of a double at line 1, column 7"},
      // A string left open, broken before the end of the text.
      {"[\"a\x01z", "invalid JSON at line 1, column 4"},
      {"[1,\n 2]\0"s, "a zero byte at line 2, column 4"},
      {"[\"\xC3\xA9\0\"]"s, "a zero byte at line 1, column 4"},
      {"\xEF\xBB\xBF[]", "a byte-order mark at line 1, column 1"},
      {nested(kMaxDepth + 1), "values nested deeper than 256 levels at line 1, column 257"},
      {"[1,\n " + nested(kMaxDepth + 5), "values nested deeper than 256 levels at line 2, column 257"},
      {R"({"a":1,"a":[)" + nested(kMaxDepth) + "]}", "values nested deeper than 256 levels at line 1, column 267"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse_strict(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), message) << text;
  }
}

TEST(StrictJson, positions_count_lines_and_characters) {
  const std::string text = "ab\n\xC3\xA9t\xE2\x82\xAC\n";
  const std::pair<size_t, std::string> cases[] = {
      {0, "line 1, column 1"}, {2, "line 1, column 3"},  {3, "line 2, column 1"},   {5, "line 2, column 2"},
      {6, "line 2, column 3"}, {10, "line 3, column 1"}, {100, "line 3, column 1"},
  };
  for (const auto& [offset, position] : cases) EXPECT_EQ(describe_position(text, offset), position) << offset;
}

TEST(StrictJson, locate_finds_a_value_by_its_way_from_the_root) {
  const std::string text = R"( {"a": 1, "b" : [10, {"c": 2, "c": 3, "c": 4}], "d\u0065": "x", "r": ["k", [7, 8]]})";
  struct Case {
    std::vector<Step> path;
    Locate what;
    std::string starts;  // the text from the offset found
  } cases[] = {
      {{}, Locate::value, R"({"a": 1,)"},
      {{{0, "a"}}, Locate::value, "1, "},
      {{{0, "a"}}, Locate::key, R"("a": 1)"},
      {{{0, "b"}, {1}}, Locate::value, R"({"c": 2)"},
      {{{0, "b"}, {1}}, Locate::key, R"({"c": 2)"},       // an element has no key
      {{{0, "b"}, {1}, {0, "c"}}, Locate::value, "3, "},  // a repeated key: where it is given again
      {{{0, "b"}, {1}, {0, "c"}}, Locate::key, R"("c": 3)"},
      {{{0, "de"}}, Locate::key, R"("d\u0065")"},              // keys compare as read, escapes and all
      {{{0, "r"}, {1, "ignored"}, {1}}, Locate::value, "8]"},  // in an array a field goes by its place
      {{{0, "b"}, {5}}, Locate::value, "[10, "},               // no such element: the deepest found
      {{{0, "b"}, {0}, {0, "x"}}, Locate::value, "10, "},      // nothing inside a number
      {{{0, "missing"}}, Locate::value, R"({"a": 1,)"},
  };
  for (const auto& c : cases) {
    const size_t offset = locate(text, c.path, c.what);
    ASSERT_LE(offset, text.size());
    EXPECT_EQ(text.substr(offset, c.starts.size()), c.starts) << c.starts;
  }
}

TEST(StrictJson, a_repeated_key_fails_only_the_reader_that_asks_for_it) {
  Json o = *parse_strict(
      R"({"a":1,"a":{"x":[1,{"y":2}]},"a":3,"b":2,"o":{"k":1,"k":2,"n":"x"},"z":null,"z":null,"s":{"m":1,"m":2}})");
  // The repeated key stays one entry; the dropped values leave nothing behind.
  EXPECT_EQ(o.size(), 5u);
  EXPECT_EQ(*get_int(o, "b"), 2);
  const std::string dup_a = "duplicate field `a`";
  EXPECT_EQ(get_int(o, "a").error(), dup_a);
  EXPECT_EQ(field(o, "a").error(), dup_a);
  EXPECT_EQ(get_optional_string(o, "a").error(), dup_a);
  EXPECT_EQ(get_optional_string(o, "z").error(), "duplicate field `z`");  // not absent though each was null
  EXPECT_EQ(get_optional_uint(o, "z").error(), "duplicate field `z`");
  // Inside a value that is read, the keys it reads are checked and the others skipped.
  const Json& inner = **field(o, "o");
  EXPECT_EQ(*get_string(inner, "n"), "x");
  EXPECT_EQ(get_int(inner, "k").error(), "duplicate field `k`");
  // A map read whole meets the marker through the value-level readers.
  const Json* marker = optional_field(o, "s");
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(as_uint((*marker)["m"]).error(), "duplicate field `m`");
  EXPECT_TRUE(is_repeated_key((*marker)["m"]));
  EXPECT_EQ(invalid_type((*marker)["m"], "a string"), "duplicate field `m`");
  EXPECT_EQ(invalid_type(Json(5), "a string"), "invalid type: integer `5`, expected a string");
}

TEST(Record, reads_an_object_or_an_array_in_declaration_order) {
  constexpr std::string_view kOuter[] = {"s", "n", "o", "inner"};
  constexpr std::string_view kInner[] = {"id", "note"};
  struct Case {
    std::string text;
    std::string expected;  // s, n, o and inner.id read, or the first failure
  } cases[] = {
      {R"({"x":[1],"inner":{"id":"i","q":1,"q":2},"s":"a","n":5,"o":null})", "a 5 - i"},
      {R"(["a",5,"o",["i"]])", "a 5 o i"},
      {R"(["a",5,null,{"id":"i"}])", "a 5 - i"},
      {R"(["a",5])", "missing field `inner`"},  // a missing trailing element is a missing key
      {R"(["a"])", "missing field `n`"},
      {R"(["a",5,null,["i",null,"extra"]])", "invalid length 3, expected a record of 2 fields"},
      {R"(["a",5,null,["i"],1])", "invalid length 5, expected a record of 4 fields"},
      {R"(["a","5"])", "invalid type: string \"5\", expected i64"},
      {R"({"s":"a","s":"b","n":5,"inner":["i"]})", "duplicate field `s`"},
      {R"({"s":"a","n":5,"inner":{"id":"i","id":"j"}})", "duplicate field `id`"},
      {R"({"s":"a","n":5,"inner":{"id":"i"},"inner":{"id":"i"}})", "duplicate field `inner`"},
      {"5", "invalid type: integer `5`, expected a map or a sequence"},
      {R"({"s":"a","n":5,"inner":"i"})", "invalid type: string \"i\", expected a map or a sequence"},
  };
  for (const auto& c : cases) {
    Json value = *parse_strict(c.text);
    auto read = [&]() -> Read<std::string> {
      Record outer = HUB_TRY(Record::read(value, kOuter));
      std::string s = HUB_TRY(outer.get_string("s"));
      int64_t n = HUB_TRY(outer.get_int("n"));
      std::optional<std::string> o = HUB_TRY(outer.get_optional_string("o"));
      Record inner = HUB_TRY(outer.get_record("inner", kInner));
      std::string id = HUB_TRY(inner.get_string("id"));
      return s + " " + std::to_string(n) + " " + o.value_or("-") + " " + id;
    };
    auto got = read();
    EXPECT_EQ(got ? *got : got.error(), c.expected) << c.text;
  }
  Json value = *parse_strict(R"({"s":"a"})");
  EXPECT_EQ(Record::read(value, kOuter)->get_string("t").error(), "`t` is not a field of this record");
  EXPECT_EQ(*Record::read(value, kOuter)->find("n"), nullptr);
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
  OJson bad = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(dump_compact(bad),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

}  // namespace
}  // namespace hub::json
