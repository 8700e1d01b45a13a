// Whether another account can change a folder, asked as the user would meet it: real folders with
// real access lists, and groups as the group database describes them or, where this computer has
// none like them (a user-private group, a network directory's groups), as a test describes them.
// The answers are asked in a process of an unprivileged user, since for root no other account
// counts.

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/accounts.h"
#include "support/access_lists.h"
#include "support/account_databases.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace hub::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The user's account is described to the Hub as "the-user", whose primary group is its private
// group of the same number; neither is in this computer's databases.
constexpr uid_t kUser = 4242;
constexpr gid_t kSharedGroup = 65534;  // the primary group of the account 65534
constexpr gid_t kListedGroup = 4343;   // no account's primary group: only listed members are in it
constexpr gid_t kUnknownGroup = 4444;  // no group database knows it
const AccountForTesting kTheUser{"the-user", kUser, kUser};

// The answer the user running the Hub gets about `folder`.
std::string ask(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fmt::format("could not open {}: {}", folder.string(), std::strerror(errno));
  struct stat st {};
  std::string answer = fmt::format("could not read {}: {}", folder.string(), std::strerror(errno));
  if (::fstat(fd, &st) == 0) answer = others_can_change(fd, st) ? "changeable" : "not changeable";
  ::close(fd);
  return answer;
}

// Runs `body` in a process of the user's own, whose account and private group are described as
// kTheUser's, and gives back what it said; whatever it sets there (the groups, the clock) ends with
// that process.
std::string said_as_user(const std::function<std::string()>& body) {
  return test::answer_as_user(kUser, [&] {
    list_group_members_ForTesting({{kUser, {"the-user", {}}}}, kTheUser);
    return body();
  });
}

class OthersCanChange : public ::testing::Test {
 protected:
  test::TempDir dir;

  void SetUp() override { ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0); }

  // A fresh folder of the user's, in the group `group`, with the permission bits `mode`.
  fs::path folder(const std::string& name, gid_t group, mode_t mode) {
    const fs::path made = dir / name;
    fs::remove_all(made);
    fs::create_directory(made);
    EXPECT_EQ(::chown(made.c_str(), kUser, group), 0);
    EXPECT_EQ(::chmod(made.c_str(), mode), 0);
    return made;
  }
};

// Every entry of an access list that lets someone write counts, as far as the mask lets it: another
// user, a named group another account is in, and the owning group when it is shared. A mask without
// the write bit takes all three back; entries of the user, of root or of groups the user alone is
// in never count.
TEST_F(OthersCanChange, access_list_entries_count_as_far_as_the_mask_lets_them) {
  if (const std::string why = test::access_lists_unavailable(dir.path()); !why.empty()) GTEST_SKIP() << why;
  struct Layout {
    const char* label;
    gid_t group;          // the folder's owning group
    const char* entries;  // as setfacl -m takes them; the bits are 0755 before
    const char* answer;
  } layouts[] = {
      {"another user may write", kUser, "u:65534:rwx", "changeable"},
      {"a group another account is in may write", kUser, "g:65534:rwx", "changeable"},
      // An entry beyond the owning group's keeps the list from folding back into the bits.
      {"the owning group, shared, may write", kSharedGroup, "u:4242:rwx,g::rwx", "changeable"},
      {"another user, under a mask without write", kUser, "u:65534:rwx,m::r-x", "not changeable"},
      {"a shared group, under a mask without write", kUser, "g:65534:rwx,m::r-x", "not changeable"},
      {"the owning group, shared, under a mask without write", kSharedGroup, "u:4242:rwx,g::rwx,m::r-x",
       "not changeable"},
      {"only the user has an entry", kUser, "u:4242:rwx", "not changeable"},
      {"only root has an entry", kUser, "u:0:rwx", "not changeable"},
      {"a group of the user's own may write", kUser, "g:4242:rwx", "not changeable"},
      {"the owning group, the user's own, may write", kUser, "u:4242:rwx,g::rwx", "not changeable"},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.label);
    const fs::path at = folder("folder", layout.group, 0755);
    ASSERT_TRUE(test::set_access_list(at, layout.entries)) << layout.entries;
    EXPECT_EQ(said_as_user([&] { return ask(at); }), layout.answer);
  }
}

// A group's write permission, by the bits or by an access list's entry for the owning group or for
// the group by name, leaves the folder the user's alone only when the group is the user's private
// group: the user's primary group, named as the user's account, with no account but the user and
// root in it, and no other group entry naming its id. Any other group may hold accounts that no
// one can list (a network directory's), and a group, a member or an account that no lookup finds,
// or whose lookup fails, is nobody's own.
TEST_F(OthersCanChange, only_the_users_private_group_may_write) {
  const bool lists = test::access_lists_unavailable(dir.path()).empty();
  group* found = ::getgrgid(kSharedGroup);
  ASSERT_NE(found, nullptr) << "the group " << kSharedGroup << " is missing";
  const std::string shared_name = found->gr_name;
  struct Case {
    const char* label;
    gid_t group;  // the group that may write
    std::multimap<gid_t, GroupForTesting> groups;
    std::optional<AccountForTesting> user;
    bool changeable;
  } cases[] = {
      {"the user's private group", kUser, {{kUser, {"the-user", {}}}}, kTheUser, false},
      {"the private group lists the user and root",
       kUser,
       {{kUser, {"the-user", {{"the-user", kUser}, {"root", 0}}}}},
       kTheUser,
       false},
      {"the primary group is named otherwise", kUser, {{kUser, {"staff", {}}}}, kTheUser, true},
      {"the private group lists another account",
       kUser,
       {{kUser, {"the-user", {{"the-user", kUser}, {"listed-member", 4343}}}}},
       kTheUser,
       true},
      {"another account has the group as its primary group",
       kSharedGroup,
       {},
       {{shared_name, kUser, kSharedGroup}},
       true},
      {"a group named as the user that is not its primary group",
       kListedGroup,
       {{kUser, {"the-user", {}}}, {kListedGroup, {"the-user", {}}}},
       kTheUser,
       true},
      {"a group the user is only listed in",
       kListedGroup,
       {{kUser, {"the-user", {}}}, {kListedGroup, {"band", {{"the-user", kUser}}}}},
       kTheUser,
       true},
      {"a primary group no lookup finds", kUnknownGroup, {}, {{"the-user", kUser, kUnknownGroup}}, true},
      {"the lookup of the private group fails, as a directory that does not answer",
       kUser,
       {{kUser, {"the-user", {}, true}}},
       kTheUser,
       true},
      {"the private group lists a member that no lookup finds",
       kUser,
       {{kUser, {"the-user", {{"the-user", kUser}, {"gone", std::nullopt}}}}},
       kTheUser,
       true},
      {"a second group entry names the private group's id, listing another account",
       kUser,
       {{kUser, {"the-user", {}}}, {kUser, {"dup", {{"listed-member", 4343}}}}},
       kTheUser,
       true},
      {"a second group entry names the private group's id, listing no one",
       kUser,
       {{kUser, {"the-user", {}}}, {kUser, {"dup", {}}}},
       kTheUser,
       true},
      {"the user's account is not found", kUser, {{kUser, {"the-user", {}}}}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    struct Way {
      const char* label;
      gid_t owner;  // the folder's owning group
      mode_t mode;
      std::string acl;  // as setfacl -m takes it; none: the bits alone
    } ways[] = {
        {"by the bits", c.group, 0775, ""},
        {"by the owning group's entry", c.group, 0755, "u:4242:rwx,g::rwx"},
        {"by a named group's entry", kUser, 0755, "g:" + std::to_string(c.group) + ":rwx"},
    };
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(c.label) + ", " + way.label);
      if (!way.acl.empty() && !lists) continue;
      const fs::path at = folder("folder", way.owner, way.mode);
      if (!way.acl.empty()) {
        ASSERT_TRUE(test::set_access_list(at, way.acl)) << way.acl;
      }
      EXPECT_EQ(said_as_user([&] {
                  list_group_members_ForTesting(c.groups, c.user);
                  return ask(at);
                }),
                c.changeable ? "changeable" : "not changeable");
    }
  }
}

// The group database as the system itself reads it, where no described group stands in: the user
// "the-user" and its private group are entries of the databases themselves. A second entry of the
// private group's id (as `groupadd -o` makes one) is a group of another name, whose members no
// walk can all know even when it lists no one; a walk of the database that fails part way (here
// at an entry longer than any buffer the Hub grows to, as a directory service that stops answering
// leaves it) has not read what follows. Either way the group counts as one that others are in. The
// first row shows that the databases written here are the ones read: no other has the account or
// the group.
TEST_F(OthersCanChange, a_second_entry_or_a_failed_walk_of_the_group_database_shares_the_group) {
  ASSERT_EQ(::getgrgid(kUser), nullptr) << "this computer has a group " << kUser;
  // This computer's own entries, each file ending with a full line so that an entry added stands
  // on a line of its own.
  std::string groups = test::read_text("/etc/group");
  std::string accounts = test::read_text("/etc/passwd");
  ASSERT_FALSE(groups.empty());
  ASSERT_FALSE(accounts.empty());
  for (std::string* text : {&groups, &accounts}) {
    if (!text->ends_with('\n')) *text += '\n';
  }
  const std::string the_user = "the-user:x:4242:4242::/nonexistent:/usr/sbin/nologin\n";
  const std::string private_group = "the-user:x:4242:\n";
  const std::string too_long = "choir:x:4545:" + std::string(5u << 20, 'a') + "\n";
  struct Case {
    const char* label;
    std::string entries;  // the group database's, after this computer's own
    const char* answer;
  } cases[] = {
      {"the private group alone", private_group, "not changeable"},
      {"a second entry of its id, listing no one", private_group + "dup:x:4242:\n", "changeable"},
      {"the walk fails after the private group's entry", private_group + too_long, "changeable"},
  };
  const fs::path at = folder("folder", kUser, 0775);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path scratch = dir / "databases";
    fs::remove_all(scratch);
    fs::create_directory(scratch);
    EXPECT_EQ(test::answer_as_user_with_files(
                  kUser, scratch, {{"/etc/passwd", accounts + the_user}, {"/etc/group", groups + c.entries}},
                  [&] { return ask(at); }),
              c.answer);
  }
}

// A group's answer is kept for five seconds, as one install walks many folders of one group: a
// member added meanwhile counts once the kept answer is older than that, not before.
TEST_F(OthersCanChange, a_kept_group_answer_is_asked_again_after_five_seconds) {
  const fs::path at = folder("group-folder", kUser, 0775);
  const std::string said = said_as_user([&] {
    auto now = std::chrono::steady_clock::now();
    set_group_clock_ForTesting([&] { return now; });
    std::string answers = ask(at);
    list_group_members_ForTesting({{kUser, {"the-user", {{"the-user", kUser}, {"listed-member", 4343}}}}}, kTheUser);
    now += 4999ms;
    answers += ", " + ask(at);
    now += 2ms;
    answers += ", " + ask(at);
    return answers;
  });
  EXPECT_EQ(said, "not changeable, not changeable, changeable");
}

}  // namespace
}  // namespace hub::platform
