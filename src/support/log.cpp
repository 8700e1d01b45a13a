/*
 * Builds each line with its line feed in one buffer, then writes that buffer to standard error,
 * looping over short writes.
 */
#include "support/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace hub::support {

void log_line(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  const char* data = buffer.data();
  size_t left = buffer.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      // A signal that interrupts the write retries the same remaining bytes.
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failure to report.
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

void log_hub(std::string_view text) {
  std::string line = "[hub] ";
  line.append(text);
  log_line(line);
}

}  // namespace hub::support
