#pragma once

// The private names that placements and uninstall give what they are working on, beside its
// place: built here only, because recovery after a crash finds them again from the journal alone.
// Every name starts with a dot, which no package member may, so none of them is ever a member's.

#include <fmt/format.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/paths.h"

namespace hub::install::names {

// A plug-in bundle `name` in its plug-in folder: the new copy while it is made, and the copy it
// replaces (or that an uninstall takes away) until it is gone.
inline std::string bundle_incoming(std::string_view name) {
  return fmt::format(".{}.incoming", name);
}
inline std::string bundle_outgoing(std::string_view name) {
  return fmt::format(".{}.outgoing", name);
}

// The `index`-th file of a content install tagged `tag`, in its folder: the new copy, and the
// recorded file it replaces.
inline std::string content_incoming(std::string_view tag, size_t index) {
  return fmt::format(".hub-incoming-{}-{}", tag, index);
}
inline std::string content_previous(std::string_view tag, size_t index) {
  return fmt::format(".hub-previous-{}-{}", tag, index);
}

// The factory library of an install tagged `tag`, in the content folder: the new library while
// it is staged, and the library it replaces.
inline std::string factory_incoming(std::string_view tag) {
  return fmt::format(".merlox-factory-incoming-{}", tag);
}
inline std::string factory_previous(std::string_view tag) {
  return fmt::format(".merlox-factory-previous-{}", tag);
}

// The folder that holds what a product's folder `destination` is placed in: its parent as
// written, once normalised, so placement and recovery always mean the same folder.
inline std::filesystem::path holder_of(const std::filesystem::path& destination) {
  return support::normal_form(destination).parent_path();
}

}  // namespace hub::install::names
