// The readers and the judgement of installer verification, on canned tool texts.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "verify/verify.h"

namespace hub::verify {
namespace {

// Checks the readers that pull a keyed value out of assessment output, the first certificate of a
// pkgutil chain and the ten-character team in a signing identity, and the judgement that combines
// them. classify_macos_installer takes the assessment text, the certificate text and the expected
// team. Each case table pairs an input with either the value a reader should return or the exact
// message of an untrusted failure.
constexpr std::string_view kTeam = "KVR7LABS42";
// What leaf_identity should return for the chain built below: the entry after its "1." marker,
// with the marker and surrounding spaces removed.
constexpr std::string_view kLeaf = "Developer ID Installer: KAVRO Labs (KVR7LABS42)";

// The given entry sits where the leaf does, followed by an Expires line and a second certificate,
// so every case built here also shows that lines after the first entry are ignored.
std::string chain(std::string_view first_entry) {
  return fmt::format(
      "Package \"Kavro.pkg\":\n   Status: signed by a developer certificate\n   Certificate Chain:\n    {}\n"
      "       Expires: 2031-01-01 00:00:00 +0000\n    2. Development Root CA\n",
      first_entry);
}

// value_after matches the key only at the start of a line, after leading spaces or tabs, and takes
// the first match. It returns the rest of that line trimmed. An empty value gives an empty string
// rather than nullopt, while a missing key or empty text gives nullopt.
TEST(VerifyReaders, value_after) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::string> expected;
  };
  // The no-break space before the key and the multibyte space after the value are trimmed like
  // ASCII spaces, and CRLF endings lose their carriage return.
  const Case cases[] = {
      {"a.pkg: accepted\nsource=Developer ID\norigin=Developer ID Installer: X (ABCDEFGHIJ)",
       "origin=", "Developer ID Installer: X (ABCDEFGHIJ)"},
      {"  \t source=  indented reason  \n", "source=", "indented reason"},
      {"origin=first\r\norigin=second\r\n", "origin=", "first"},
      {"x\norigin=\n", "origin=", ""},
      {"x\norigin=   \r\n", "origin=", ""},
      {"no such key here\n", "origin=", std::nullopt},
      {"", "origin=", std::nullopt},
      {"the origin= is not at the start\n", "origin=", std::nullopt},
      {"out\n\xC2\xA0origin=after a no-break space\xE3\x80\x80", "origin=", "after a no-break space"},
      {"origin=last line without a line feed", "origin=", "last line without a line feed"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_after(c.text, c.key), c.expected) << c.text;
}

// Only the first non-blank line after the first "Certificate Chain:" counts, and it must start
// with "1.". A chain led by "2." or "10.", an empty entry, or a first chain without a numbered
// line gives nullopt instead of a later match.
TEST(VerifyReaders, leaf_identity) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {chain("1. Developer ID Installer: KAVRO Labs (KVR7LABS42)"), std::string(kLeaf)},
      {"Certificate Chain:\r\n\r\n   \r\n 1.   Developer ID Installer: A (ABCDEFGHIJ)  \r\n",
       "Developer ID Installer: A (ABCDEFGHIJ)"},
      {"Certificate Chain:\n 2. Developer ID Installer: A (ABCDEFGHIJ)\n 1. Later\n", std::nullopt},
      {"Certificate Chain:\n 1.\n", std::nullopt},
      {"Certificate Chain:\n 1.   \n", std::nullopt},
      {"Certificate Chain:\n\n\n", std::nullopt},
      {"Certificate Chain:", std::nullopt},
      {"Status: no signature\n", std::nullopt},
      {"Certificate Chain:\nnot numbered\nCertificate Chain:\n1. Second chain\n", std::nullopt},
      {"Certificate Chain:\n10. Tenth\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(leaf_identity(c.text), c.expected) << c.text;
}

// The team is the last parenthesised group. It must end the identity once spaces and trailing dots
// or commas are dropped, and hold exactly ten upper-case letters or digits. So "(KVR7LABS42)
// (old)" fails, while an earlier "(Studio)" is ignored.
TEST(VerifyReaders, team_id_in) {
  struct Case {
    const char* identity;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Developer ID Installer: KAVRO Labs (KVR7LABS42)", "KVR7LABS42"},
      {"  Developer ID Installer: KAVRO Labs (KVR7LABS42)  ", "KVR7LABS42"},
      {"Developer ID Installer: KAVRO Labs (KVR7LABS42).", "KVR7LABS42"},
      {"Developer ID Installer: KAVRO Labs (KVR7LABS42).,.,", "KVR7LABS42"},
      {"Developer ID Installer: KAVRO Labs (kvr7labs42)", std::nullopt},
      {"Developer ID Installer: KAVRO Labs (KVR7LABS4)", std::nullopt},
      {"Developer ID Installer: KAVRO Labs (KVR7LABS421)", std::nullopt},
      {"Developer ID Installer: KAVRO Labs (KVR7LABS42) (old)", std::nullopt},
      {"Developer ID Installer: (Studio) KAVRO Labs (KVR7LABS42)", "KVR7LABS42"},
      {"Developer ID Installer: KAVRO Labs KVR7LABS42)", std::nullopt},
      {"Developer ID Installer: KAVRO Labs (KVR7LABS42", std::nullopt},
      {"Developer ID Installer: KAVRO Labs (KVR7-ABS42)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(team_id_in(c.identity), c.expected) << c.identity;
}

// The origin comes from the origin= line, or from the leaf when that line is absent. An empty or
// teamless origin is an unreadable identity, and an origin team unlike the leaf's is a
// disagreement. The leaf is read even when the origin is good, so a bad chain fails on its own.
TEST(VerifyReaders, classify_macos_installer) {
  const std::string accepted =
      "a.pkg: accepted\nsource=Developer ID\norigin=Developer ID Installer: KAVRO Labs (KVR7LABS42)\n";
  const std::string good_chain = chain("1. Developer ID Installer: KAVRO Labs (KVR7LABS42)");
  const std::string chain_unreadable = "The installer's certificate chain could not be read.";
  struct Case {
    const char* name;
    std::string spctl;
    std::string pkgutil;
    // Either the passing origin or the failure's message.
    std::optional<std::string> origin;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"origin from the assessment", accepted, good_chain, "Developer ID Installer: KAVRO Labs (KVR7LABS42)", {}},
      {"no origin takes the leaf", "a.pkg: accepted\nsource=Developer ID\n", good_chain, std::string(kLeaf), {}},
      {"origin on standard error with CRLF",
       "\n  a.pkg: accepted\r\n  origin=Developer ID Installer: KAVRO Labs (KVR7LABS42).\r\n",
       good_chain,
       "Developer ID Installer: KAVRO Labs (KVR7LABS42).",
       {}},
      {"empty origin",
       "a.pkg: accepted\norigin=\n",
       good_chain,
       {},
       "The file is signed, but the signing identity could not be read."},
      {"origin without a team",
       "origin=Developer ID Installer: KAVRO Labs\n",
       good_chain,
       {},
       "The file is signed, but the signing identity could not be read."},
      {"origin from another team",
       "origin=Developer ID Installer: Other Maker (OTHRTEAM99)\n",
       good_chain,
       {},
       "macOS and the installer certificate disagree about who signed this file (OTHRTEAM99 versus KVR7LABS42). It "
       "was deleted and has not been installed."},
      {"certificate from another team",
       accepted,
       chain("1. Developer ID Installer: Other Maker (OTHRTEAM99)"),
       {},
       "This file is signed by someone else (OTHRTEAM99). It was deleted and has not been installed."},
      {"team in lower case",
       accepted,
       chain("1. Developer ID Installer: KAVRO Labs (kvr7labs42)"),
       {},
       chain_unreadable},
      {"a remark after the team",
       accepted,
       chain("1. Developer ID Installer: KAVRO Labs (KVR7LABS42) (expired)"),
       {},
       chain_unreadable},
      {"no chain", accepted, "Package \"a.pkg\":\n   Status: signed\n", {}, chain_unreadable},
      {"chain starting at 2",
       accepted,
       "Certificate Chain:\n  2. Developer ID Installer: KAVRO Labs (KVR7LABS42)\n",
       {},
       chain_unreadable},
  };
  // A passing case must carry the expected team and the origin as read, trailing dot included.
  // Every other case must fail as untrusted with its exact message.
  for (const auto& c : cases) {
    auto result = classify_macos_installer(c.spctl, c.pkgutil, kTeam);
    if (c.origin) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
      EXPECT_EQ(result->team_id, kTeam) << c.name;
      EXPECT_EQ(result->origin, *c.origin) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind(), ErrorKind::untrusted) << c.name;
      EXPECT_EQ(result.error().message(), *c.message) << c.name;
    }
  }
}

// One differing character fails, and the message names the team found in the chain, not the
// expected one. Empty assessment text falls back to the leaf as origin.
TEST(VerifyReaders, the_team_is_compared_exactly) {
  const std::string text = chain("1. Developer ID Installer: KAVRO Labs (KVR7LABS42)");
  EXPECT_TRUE(classify_macos_installer("", text, "KVR7LABS42"));
  auto other = classify_macos_installer("", text, "KVR7LABS43");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "This file is signed by someone else (KVR7LABS42). It was deleted and has not been installed.");
}

}  // namespace
}  // namespace hub::verify
