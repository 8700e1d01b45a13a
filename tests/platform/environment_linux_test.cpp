// The process environment's reading of the user database. Only reads: no test writes to the
// home folder it finds.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "platform/linux/linux_platform.h"

namespace hub::platform::linux_impl {
namespace {

TEST(ProcessEnvironment, the_user_database_gives_the_home_of_the_real_user) {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0') {
    GTEST_SKIP() << "this user has no entry with a home folder";
  }
  ProcessEnvironment env;
  EXPECT_EQ(env.user_database_home(), std::optional<std::string>(entry->pw_dir));
}

}  // namespace
}  // namespace hub::platform::linux_impl
