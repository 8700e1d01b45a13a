#include "support/durable.h"

#include <unistd.h>

#include <cerrno>

namespace hub::support {

namespace {

DurableObserverForTesting& observer() {
  static DurableObserverForTesting instance;
  return instance;
}

}  // namespace

int make_durable(int fd, Durable what) {
  if (observer()) observer()(what, fd);
  // The file system's own flush is this system's syncfs; a file or a folder is flushed alike.
  const int done = what == Durable::file_system ? ::syncfs(fd) : ::fsync(fd);
  return done == 0 ? 0 : errno;
}

void on_durable_ForTesting(DurableObserverForTesting instance) {
  observer() = std::move(instance);
}

}  // namespace hub::support
