// Paths in what a tool says: the names by which this process hands its open files to a tool are
// put back as the paths the user knows, and nothing else in the text changes.

#include "platform/open_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"
#include "support/unique_fd.h"

namespace hub::platform {
namespace {

// Only the descriptors handed to the tool are put back, and only where their path starts a path
// and their number ends a name: the same letters inside a package member's name, a longer number,
// or a descriptor the tool was not handed stay as the tool wrote them.
TEST(KnownPaths, only_paths_of_the_descriptors_handed_are_put_back) {
  test::TempDir dir;
  const support::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.is_open());
  // Handed at a number of two digits, so that a reader of the first digit alone names another.
  const support::UniqueFd handed(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 20));
  ASSERT_GE(handed.get(), 20);
  const std::string number = std::to_string(handed.get());
  const std::string open = "/proc/self/fd/" + number;
  const std::string real = dir.path().string();
  // Open, but not handed to the tool.
  const std::string not_handed = path_of_open(folder.get()).string();
  // Handed, but a number no descriptor has: one just closed.
  const int closed = ::dup(folder.get());
  ::close(closed);
  const std::string gone = "/proc/self/fd/" + std::to_string(closed);
  const struct {
    std::string said, shown;
  } cases[] = {
      {"cp: cannot stat '" + open + "/x/.': Input/output error",
       "cp: cannot stat '" + real + "/x/.': Input/output error"},
      {"cp: cannot stat \u2018" + open + "/x\u2019: Permission denied",
       "cp: cannot stat \u2018" + real + "/x\u2019: Permission denied"},
      {"cp: cannot stat \u2018" + open + "\u2019", "cp: cannot stat \u2018" + real + "\u2019"},
      {"'" + open + "' \"" + open + "\" (" + open + ") `" + open + "/x' " + open + ": gone",
       "'" + real + "' \"" + real + "\" (" + real + ") `" + real + "/x' " + real + ": gone"},
      {open + " and " + open + "/y", real + " and " + real + "/y"},
      {"cp: cannot open '" + open + "/Kavro.vst3/Contents/Resources" + open + "/x' for reading",
       "cp: cannot open '" + real + "/Kavro.vst3/Contents/Resources" + open + "/x' for reading"},
      {"a member named 'Resources" + open + "'", "a member named 'Resources" + open + "'"},
      {"not handed: " + not_handed + "/x", "not handed: " + not_handed + "/x"},
      {"a longer number: " + open + "1/x", "a longer number: " + open + "1/x"},
      {"a longer name: " + open + "x and " + open + ".d", "a longer name: " + open + "x and " + open + ".d"},
      {"no number: /proc/self/fd/ and /proc/self/fd/x", "no number: /proc/self/fd/ and /proc/self/fd/x"},
      {"closed: " + gone + "/z", "closed: " + gone + "/z"},
      {"out of range: /proc/self/fd/99999999999999999999999", "out of range: /proc/self/fd/99999999999999999999999"},
      {std::string("a zero\0byte ", 12) + open, std::string("a zero\0byte ", 12) + real},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(known_paths_in(c.said, {handed.get(), closed}), c.shown) << c.said;
}

}  // namespace
}  // namespace hub::platform
