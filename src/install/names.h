#pragma once

// Every name the install module gives what it works on: the private names beside a target while
// it is placed or removed, the tags that set one piece of work's names apart from every other's,
// the package workspaces and the journal's files. They are built here only, because recovery
// after a crash finds them again from a journal alone. Every private name beside a target starts
// with a dot, which no package member may, so none of them is ever a member's; and every one
// carries a tag, so no name that someone put there in advance is ever the name of this work.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/paths.h"
#include "trust/lock_file.h"

namespace hub::install::names {

// The product that is the Merlox factory library: it is placed whole, in a folder of its own name
// in the content folder.
inline constexpr std::string_view kFactorySlug = "merlox_factory";

// The folder in the application's cache folder that holds every package workspace.
inline constexpr std::string_view kWorkspaceRoot = "package-workspaces";

// A tag: the process id, a number of the process's own and 32 random bits ("<pid>-<n>-<hex>"),
// so that no two pieces of work on this computer share one, not even those of two processes that
// had the same id, and none can be guessed before the work begins.
std::string fresh_tag(uint64_t n);

// Whether `tag` is a tag as fresh_tag makes them (or "<pid>-<n>", as earlier journals kept them):
// digits and hyphens and lower-case hexadecimal only, so that it never changes what a name built
// from it refers to.
bool is_tag(std::string_view tag);

// A plug-in bundle `name` in its plug-in folder: the new copy while it is made, and the copy it
// replaces (or that an uninstall takes away) until it is gone.
inline std::string bundle_incoming(std::string_view name, std::string_view tag) {
  return fmt::format(".{}.incoming-{}", name, tag);
}
inline std::string bundle_outgoing(std::string_view name, std::string_view tag) {
  return fmt::format(".{}.outgoing-{}", name, tag);
}
// The copy a bundle `name` set aside by the work tagged `tag` once it is on its way out: it is
// removed whatever is left of it.
inline std::string bundle_removing(std::string_view name, std::string_view tag) {
  return fmt::format(".{}.removing-{}", name, tag);
}

// The `index`-th file of a content install tagged `tag`, in its folder: the new copy, the recorded
// file it replaces, and that file once it is on its way out.
inline std::string content_incoming(std::string_view tag, size_t index) {
  return fmt::format(".hub-incoming-{}-{}", tag, index);
}
inline std::string content_previous(std::string_view tag, size_t index) {
  return fmt::format(".hub-previous-{}-{}", tag, index);
}
inline std::string content_removing(std::string_view tag, size_t index) {
  return fmt::format(".hub-removing-{}-{}", tag, index);
}

// The factory library of an install tagged `tag`, in the content folder: the new library while
// it is staged, the library it replaces, and that library once it is on its way out.
inline std::string factory_incoming(std::string_view tag) {
  return fmt::format(".merlox-factory-incoming-{}", tag);
}
inline std::string factory_previous(std::string_view tag) {
  return fmt::format(".merlox-factory-previous-{}", tag);
}
inline std::string factory_removing(std::string_view tag) {
  return fmt::format(".merlox-factory-removing-{}", tag);
}

// The folder that a product's folder `destination` lies in: its parent as written, once
// normalised, so placement and recovery always mean the same folder.
inline std::filesystem::path parent_of(const std::filesystem::path& destination) {
  return support::normal_form(destination).parent_path();
}

// The one folder that every preset pack is placed in, inside the home folder `home`.
inline std::filesystem::path presets_folder(const std::filesystem::path& home) {
  return home / "Library" / "Application Support" / "KAVRO Labs" / "Synth" / "Presets";
}

// The package workspace `n` of process `pid`, in the workspace root; and the process id in a
// name of that form, for the workspaces that processes which ended left behind.
inline std::string workspace(uint32_t pid, uint64_t n) {
  return fmt::format("open-{}-{}", pid, n);
}
std::optional<uint32_t> workspace_owner(std::string_view name);

// The journal of the work tagged `tag` and its progress file (whose lock says whether the work
// still runs), in the data folder; and the tag in a journal's name.
inline std::string journal_file(std::string_view tag) {
  return fmt::format("install-{}.journal", tag);
}
inline std::string progress_file(std::string_view tag) {
  return fmt::format("install-{}.progress", tag);
}
std::optional<std::string> journal_tag(std::string_view name);
std::optional<std::string> progress_tag(std::string_view name);

// The lock file, in the data folder, that every Hub process of the user's takes while it installs
// or removes the product `slug`; a text that is not a product slug (the uninstall takes any) is
// named by its SHA-256, so that no text leads the name anywhere else or makes it too long.
std::string product_lock(std::string_view slug);

// Where a journal, progress or lock file the Hub cannot use is moved, so it never looks at it
// again: this name first, and a name with a random ending after it once an earlier entry holds it
// (see trust/lock_file.h).
inline std::string set_aside(std::string_view name) {
  return trust::aside_name(name);
}

}  // namespace hub::install::names
