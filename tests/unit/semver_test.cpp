/*
 * Tests that SemanticVersion parses well-formed strings and prints them back byte for byte, that
 * it refuses malformed ones, and that compare_precedence orders a chain of versions strictly, one
 * pair at a time. Build metadata never affects the order.
 */
#include "support/semver.h"

#include <gtest/gtest.h>

namespace hub::support {
namespace {

TEST(SemanticVersion, reads_versions_and_writes_them_back) {
  // The last entry is the largest value an unsigned 64-bit number holds, so major must accept the
  // full range.
  const char* good[] = {"0.1.11",
                        "1.0.0-alpha",
                        "1.0.0-alpha.1",
                        "1.0.0-0.3.7",
                        "1.0.0-x.7.z.92",
                        "1.0.0+20130313144700",
                        "1.0.0-beta+exp.sha.5114f85",
                        "18446744073709551615.0.0"};
  for (const char* text : good) {
    const auto v = SemanticVersion::parse(text);
    ASSERT_TRUE(v) << text;
    // text() must give back the input exactly, including the pre-release and build parts.
    EXPECT_EQ(v->text(), text);
  }
  const auto v = SemanticVersion::parse("0.1.11");
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 1u);
  EXPECT_EQ(v->patch, 11u);
  EXPECT_TRUE(v->pre_release.empty());
  EXPECT_TRUE(v->build.empty());
}

TEST(SemanticVersion, refuses_anything_else) {
  // Leading zeros, empty identifiers, surrounding spaces, a prefix, non-ASCII characters, and
  // numbers one past the 64-bit limit (as the major or as a numeric pre-release identifier) must
  // all fail.
  const char* bad[] = {"",
                       "1",
                       "1.2",
                       "1.2.3.4",
                       "v1.2.3",
                       " 1.2.3",
                       "1.2.3 ",
                       "01.2.3",
                       "1.02.3",
                       "1.2.03",
                       "1.2.3-",
                       "1.2.3-01",
                       "1.2.3-a..b",
                       "1.2.3+",
                       "1.2.3+a_b",
                       "1.2.3-é",
                       "-1.2.3",
                       "1.2.x",
                       "18446744073709551616.0.0",
                       "1.2.3-99999999999999999999999"};
  for (const char* text : bad) EXPECT_FALSE(SemanticVersion::parse(text)) << text;
}

TEST(SemanticVersion, orders_by_precedence) {
  // Each is older than the next.
  const char* chain[] = {"0.1.9",      "0.1.10",       "0.1.11",        "0.1.12",
                         "0.2.0",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                         "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                         "1.0.0",      "2.0.0",        "10.0.0"};
  // Each neighbouring pair is checked in both orders. For example, "1.0.0-beta.2" <
  // "1.0.0-beta.11" holds only if numeric identifiers compare as numbers rather than as text.
  for (size_t i = 0; i + 1 < std::size(chain); ++i) {
    // The parse result is dereferenced without a check, so every chain entry must parse.
    const auto older = *SemanticVersion::parse(chain[i]);
    const auto newer = *SemanticVersion::parse(chain[i + 1]);
    EXPECT_TRUE(compare_precedence(older, newer) < 0) << chain[i] << " < " << chain[i + 1];
    EXPECT_TRUE(compare_precedence(newer, older) > 0) << chain[i + 1] << " > " << chain[i];
  }
  // Build metadata never counts.
  EXPECT_TRUE(compare_precedence(*SemanticVersion::parse("0.1.11+build.7"), *SemanticVersion::parse("0.1.11")) == 0);
}

}  // namespace
}  // namespace hub::support
