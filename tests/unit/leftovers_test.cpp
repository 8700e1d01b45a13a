// The names that processes give what they leave behind, read back to the process that made them.

#include "support/leftovers.h"

#include <gtest/gtest.h>

#include <optional>

namespace hub::support {
namespace {

// The cases fix the accepted shape: the prefix as written, a positive decimal owner, a hyphen, a
// decimal counter, then exactly the suffix. Each of these gives no owner: a sign, a space, a
// letter, an empty field, a zero owner, a third number, text after the suffix, or an owner too
// large for pid_t. "opened-12-3" fails because the prefix must match letter for letter.
TEST(Leftovers, only_a_name_of_two_decimal_numbers_names_its_owner) {
  struct Case {
    const char* name;
    const char* prefix;
    const char* suffix;
    // std::nullopt marks a name that is not a leftover of this shape, so no process can be held to
    // own it.
    std::optional<pid_t> owner;
  };
  const Case cases[] = {
      {"open-12-3", "open-", "", 12},
      {"install-12-1.journal", "install-", ".journal", 12},
      {".kavro-hub.update-4194304-0", ".kavro-hub.update-", "", 4194304},
      {"open-12-x", "open-", "", std::nullopt},
      {"open-12-3x", "open-", "", std::nullopt},
      {"open-x-3", "open-", "", std::nullopt},
      {"open-1a-3", "open-", "", std::nullopt},
      {"install-12-1a.journal", "install-", ".journal", std::nullopt},
      {"install-12a-1.journal", "install-", ".journal", std::nullopt},
      {"install-12-.journal", "install-", ".journal", std::nullopt},
      {"install-12-1.journal.tmp", "install-", ".journal", std::nullopt},
      {"open-12-", "open-", "", std::nullopt},
      {"open--3", "open-", "", std::nullopt},
      {"open-12", "open-", "", std::nullopt},
      {"open-12-3-4", "open-", "", std::nullopt},
      {"open-+12-3", "open-", "", std::nullopt},
      {"open- 12-3", "open-", "", std::nullopt},
      {"open-12- 3", "open-", "", std::nullopt},
      {"open-0-3", "open-", "", std::nullopt},
      {"open--12-3", "open-", "", std::nullopt},
      {"open-99999999999999999999-3", "open-", "", std::nullopt},
      {"opened-12-3", "open-", "", std::nullopt},
      {"open-", "open-", "", std::nullopt},
      {"", "open-", "", std::nullopt},
  };
  // The name is streamed into the failure message so that the case that broke can be told apart
  // from its many neighbours.
  for (const auto& c : cases) EXPECT_EQ(leftover_owner(c.name, c.prefix, c.suffix), c.owner) << c.name;
}

}  // namespace
}  // namespace hub::support
