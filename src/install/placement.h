#pragma once

// The shape every placement shares. A placement notes its targets in the install's journal
// ("begun"), and each target just before the new copy takes its name ("reaching"); when every
// target holds its new copy it answers a `Placed`, with what it replaced still kept aside. The
// install then notes the record it is about to write ("placed") and lets the kept copies go
// (`settle`). A `Placed` that goes out of scope unsettled puts everything back as it was, so a
// failure at any step leaves the disk as the install found it.

#include <functional>
#include <string>
#include <vector>

#include "error/error.h"
#include "install/journal.h"
#include "install/manifest.h"

namespace hub::install {

class Placed {
 public:
  Placed() = default;
  // `commit` lets go of what was kept aside; `undo` puts back what was replaced and takes away
  // what was placed. Each runs at most once, and only one of them.
  Placed(std::function<void()> commit, std::function<void()> undo)
      : commit_(std::move(commit)), undo_(std::move(undo)) {}
  Placed(Placed&& other) noexcept { *this = std::move(other); }
  Placed& operator=(Placed&& other) noexcept;
  Placed(const Placed&) = delete;
  Placed& operator=(const Placed&) = delete;
  ~Placed() { undo(); }

  void commit();
  void undo();

  std::vector<std::string> files;  // content: the full paths of the placed files
  std::vector<Bundle> bundles;     // plug-ins: the placed bundles
  bool drop_previous = false;      // the factory library: the replaced library may go

 private:
  std::function<void()> commit_;
  std::function<void()> undo_;
};

// Notes `record` in `journal` as the one about to be written, then commits `placed`. When the
// note cannot be written, `placed` is undone and the error answered.
Result<Installed> settle(Journal& journal, Placed placed, Installed record);

}  // namespace hub::install
