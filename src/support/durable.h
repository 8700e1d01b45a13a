#pragma once

// Waiting until what was written is on the disk, in one place, so that tests can see every such
// wait and what it was for.

#include <functional>

namespace hub::support {

enum class Durable {
  file,         // the file's contents and size
  folder,       // the names in a folder: a file created or renamed there
  file_system,  // everything written so far to the file system that holds the descriptor
};

// Waits until `fd`'s contents (or names, or file system) are on the disk. Answers 0 or the
// system's error number.
int make_durable(int fd, Durable what);

// Called with every wait make_durable is asked for, before it waits; set it only while nothing
// else runs.
using DurableObserverForTesting = std::function<void(Durable what, int fd)>;
void on_durable_ForTesting(DurableObserverForTesting observer);

}  // namespace hub::support
