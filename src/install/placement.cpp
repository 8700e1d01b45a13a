#include "install/placement.h"

namespace hub::install {

Placed& Placed::operator=(Placed&& other) noexcept {
  if (this != &other) {
    undo();
    files = std::move(other.files);
    bundles = std::move(other.bundles);
    drop_previous = other.drop_previous;
    commit_ = std::exchange(other.commit_, nullptr);
    undo_ = std::exchange(other.undo_, nullptr);
  }
  return *this;
}

void Placed::commit() {
  undo_ = nullptr;
  if (auto commit = std::exchange(commit_, nullptr)) commit();
}

void Placed::undo() {
  commit_ = nullptr;
  if (auto undo = std::exchange(undo_, nullptr)) undo();
}

Result<Installed> settle(Journal& journal, Placed placed, Installed record) {
  HUB_TRY_VOID(journal.placed(record, placed.drop_previous));
  placed.commit();
  return record;
}

}  // namespace hub::install
