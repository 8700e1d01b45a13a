#pragma once

// Tests that a reader never waits on a pipe planted where a file should be.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>

namespace hub::test {

// Runs `read` on a thread of its own and gives its result, or nullopt when it had not finished
// within a generous deadline. A reader still waiting then is let go: the pipe at `pipe` is opened
// for writing and closed again, so that a blocked open returns and a blocked read sees the end.
// The test then fails instead of hanging.
template <typename F>
auto without_waiting_on(const std::filesystem::path& pipe, F read) -> std::optional<decltype(read())> {
  auto result = std::async(std::launch::async, read);
  if (result.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return result.get();
  while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  (void)result.get();
  return std::nullopt;
}

}  // namespace hub::test
