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

TEST(KnownPaths, open_descriptors_are_named_by_their_paths_and_anything_else_stays) {
  test::TempDir dir;
  const support::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.is_open());
  const std::string open = path_of_open(folder.get()).string();
  const std::string real = dir.path().string();
  // A number no descriptor has: one just closed.
  const int closed = ::dup(folder.get());
  ::close(closed);
  const std::string gone = "/proc/self/fd/" + std::to_string(closed);
  const struct {
    std::string said, shown;
  } cases[] = {
      {"cp: cannot stat '" + open + "/x/.': Input/output error",
       "cp: cannot stat '" + real + "/x/.': Input/output error"},
      {open + " and " + open + "/y", real + " and " + real + "/y"},
      {"no number: /proc/self/fd/ and /proc/self/fd/x", "no number: /proc/self/fd/ and /proc/self/fd/x"},
      {"closed: " + gone + "/z", "closed: " + gone + "/z"},
      {"out of range: /proc/self/fd/99999999999999999999999", "out of range: /proc/self/fd/99999999999999999999999"},
      {std::string("a zero\0byte ", 12) + open, std::string("a zero\0byte ", 12) + real},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(known_paths_in(c.said), c.shown) << c.said;
}

}  // namespace
}  // namespace hub::platform
