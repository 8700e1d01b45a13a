#include "install/plugins.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "build_config.h"
#include "install/files.h"
#include "install/folders.h"
#include "install/journal.h"
#include "install/names.h"
#include "settings/settings.h"
#include "support/file_tree.h"
#include "support/paths.h"
#include "support/text.h"
#include "verify/verify.h"

namespace hub::install {

namespace fs = std::filesystem;

namespace {

using detail::path_text;
using detail::remove_tree;

// An Info.plist is a few kilobytes; anything beyond this is not one.
constexpr uint64_t kMaxPlistBytes = 16 << 20;
constexpr std::chrono::milliseconds kPlistTimeLimit{60'000};
std::atomic<int64_t> plist_time_limit_ms{kPlistTimeLimit.count()};

constexpr std::string_view kNotSigned =
    "That plug-in is not signed by KAVRO Labs, or has been altered since it was. Nothing was installed.";

HubError untrusted(std::string message) {
  return HubError::make(ErrorKind::untrusted, std::move(message));
}

std::optional<Format> format_of(std::string_view name) {
  const auto ext = support::name_extension(name);
  if (ext == "component") return Format::au;
  if (ext == "vst3") return Format::vst3;
  return std::nullopt;
}

// Following links, as the user's own folders may be reached through one.
bool something_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string os_error(int err) {
  return std::strerror(err);
}

// One bundle swapped into its folder, kept for the rollback.
struct Swapped {
  std::string name;
  bool moved_aside;  // an earlier copy waits under the outgoing name
  FileId copy;       // the new copy now at the name
};

// The plug-in folders of one placement and the renames between names in them. Every name is
// taken relative to its folder opened once, so no rename, copy check or removal lands elsewhere.
struct Folders {
  std::vector<support::UniqueFd> open;  // one per plan
  std::vector<fs::path> paths;
  std::vector<Swapped> swapped;  // one per bundle placed so far
  PlacementStepsForTesting steps;

  int rename(size_t i, const std::string& from, const std::string& to) const {
    if (steps.rename) return steps.rename(paths[i] / from, paths[i] / to);
    // Never over anything: a name that was free a moment ago and is taken now is someone else's.
    return detail::rename_no_replace(open[i].get(), from, open[i].get(), to);
  }
  void remove(size_t i, const std::string& name) const { (void)support::remove_tree_at(open[i].get(), name.c_str()); }

  // Takes back what the placements did, last first: a new copy goes only while it is the one
  // placed. Failures are ignored: the error that led here is the one the user needs to see.
  void roll_back() {
    for (size_t i = swapped.size(); i-- > 0;) {
      const Swapped& it = swapped[i];
      struct stat st {};
      if (::fstatat(open[i].get(), it.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && file_id(st) == it.copy) {
        remove(i, it.name);
      }
      if (it.moved_aside) (void)rename(i, names::bundle_outgoing(it.name), it.name);
    }
    swapped.clear();
  }

  void commit() {
    for (size_t i = 0; i < swapped.size(); ++i) {
      if (swapped[i].moved_aside) remove(i, names::bundle_outgoing(swapped[i].name));
    }
    swapped.clear();
  }
};

std::string taken(const fs::path& folder, const std::string& name) {
  return fmt::format("{} is taken by something the Hub cannot remove", path_text(folder / name));
}

// Places the `index`-th plan into its folder, open as `folders.open[index]`.
Result<void> place_one(const platform::ToolPaths& tools, const Plan& plan, size_t index, Journal& journal,
                       Folders& folders) {
  const int dir = folders.open[index].get();
  const std::string incoming = names::bundle_incoming(plan.name);
  const std::string outgoing = names::bundle_outgoing(plan.name);
  auto copy_failed = [&](const std::string& why) {
    return fail(HubError::internal(fmt::format("could not copy the plug-in into place: {}", why)));
  };
  // Leftovers of an earlier attempt go; a link there is removed, never followed. What cannot be
  // removed (another account's, in a folder where only owners may remove) keeps the name, and
  // the private names are never used while anything else has them.
  folders.remove(index, incoming);
  folders.remove(index, outgoing);
  struct stat st {};
  if (::fstatat(dir, outgoing.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return copy_failed(taken(plan.dir, outgoing));
  // The copy's folder is made here, exclusively and for this user alone, and the copy tool is
  // handed only that folder, so what it writes lands in nothing that someone else made.
  if (::mkdirat(dir, incoming.c_str(), 0700) != 0) {
    return copy_failed(errno == EEXIST ? taken(plan.dir, incoming) : os_error(errno));
  }
  struct stat made {};
  if (::fstatat(dir, incoming.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0) return copy_failed(os_error(errno));
  const FileId copy = file_id(made);

  auto copied = verify::run_program({tools.cp, {"-Rp", (plan.source / ".").string(), (plan.dir / incoming).string()}});
  if (!copied) {
    folders.remove(index, incoming);
    return fail(HubError::internal(fmt::format("could not copy: {}", copied.error())));
  }
  if (!copied->success) {
    folders.remove(index, incoming);
    return copy_failed(std::string(support::trim_unicode(copied->err)));
  }
  // Only the folder made here may be renamed into place: anything that took its name meanwhile
  // would otherwise become the installed plug-in.
  if (::fstatat(dir, incoming.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || file_id(st) != copy) {
    folders.remove(index, incoming);
    return copy_failed(fmt::format("{} is not the folder the copy was made in", path_text(plan.dir / incoming)));
  }
  // The copy keeps the package's bits; what lands in the user's folder gets the bits the user's
  // own files get, so no other account can change code that audio software loads.
  if (const int err = support::apply_umask_below(plan.dir / incoming); err != 0) {
    folders.remove(index, incoming);
    return copy_failed(os_error(err));
  }

  bool moved_aside = false;
  if (::fstatat(dir, plan.name.c_str(), &st, 0) == 0) {
    // Checked again right before anything moves: another program may have put something there.
    if (plist_value(tools, plan.target, "CFBundleIdentifier") != plan.id) {
      folders.remove(index, incoming);
      return fail(
          untrusted(fmt::format("A different plug-in called {} appeared in your {} folder while this was "
                                "installing. Nothing was changed \u2014 please move it aside first.",
                                plan.name, format_label(plan.format))));
    }
    if (const int err = folders.rename(index, plan.name, outgoing); err != 0) {
      folders.remove(index, incoming);
      return fail(HubError::internal(fmt::format("could not replace the old version: {}", os_error(err))));
    }
    moved_aside = true;
  }
  if (auto noted = journal.reaching(index, copy); !noted) {
    if (moved_aside) (void)folders.rename(index, outgoing, plan.name);
    folders.remove(index, incoming);
    return fail(std::move(noted).error());
  }
  if (const int err = folders.rename(index, incoming, plan.name); err != 0) {
    if (moved_aside) (void)folders.rename(index, outgoing, plan.name);
    folders.remove(index, incoming);
    return fail(HubError::internal(fmt::format("could not install: {}", os_error(err))));
  }
  folders.swapped.push_back({plan.name, moved_aside, copy});
  return {};
}

}  // namespace

void set_plist_time_limit_ForTesting(std::chrono::milliseconds limit) {
  plist_time_limit_ms.store(limit.count() > 0 ? limit.count() : kPlistTimeLimit.count());
}

bool acceptable_bundle_name(std::string_view name) {
  if (!format_of(name)) return false;
  if (name.size() < 5 || name.size() > 64) return false;
  if (name.starts_with('.') || name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '.' || c == '_';
  });
}

std::optional<std::string> plist_value(const platform::ToolPaths& tools, const fs::path& bundle,
                                       const std::string& key) {
  const fs::path plist = bundle / "Contents" / "Info.plist";
  // Only a regular file of a sensible size is handed to the tool: a pipe or a device there would
  // keep it reading forever. The time limit covers what changes after this look.
  struct stat st {};
  if (::stat(plist.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxPlistBytes) {
    return std::nullopt;
  }
  auto printed = verify::run({tools.plistbuddy,
                              {"-c", "Print :" + key, plist.string()},
                              std::chrono::milliseconds(plist_time_limit_ms.load())});
  if (!printed || !printed->success) return std::nullopt;
  std::string_view value = support::trim_unicode(printed->out);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

Result<std::vector<Plan>> plan_bundles(const platform::ToolPaths& tools, const std::vector<fs::path>& bundles,
                                       const fs::path& vst3_dir, const fs::path& au_dir) {
  std::vector<Plan> plans;
  for (const auto& source : bundles) {
    auto name = support::file_name(source);
    if (!name || !support::is_valid_utf8(*name)) return fail(HubError::internal("unreadable bundle name"));
    if (!acceptable_bundle_name(*name)) return fail(untrusted("That package has an unexpected shape."));
    const Format format = *format_of(*name);
    auto id = plist_value(tools, source, "CFBundleIdentifier");
    if (!id) return fail(untrusted("That plug-in has no identifier."));
    Plan plan{source, *name, *id, format == Format::au ? au_dir : vst3_dir, {}, format};
    plan.target = plan.dir / plan.name;
    for (const auto& earlier : plans) {
      if (earlier.format == format) {
        return fail(
            untrusted(fmt::format("That download contains two {} plug-ins ({} and {}), which is not a "
                                  "shape we publish.",
                                  format_label(format), earlier.name, plan.name)));
      }
    }
    for (const auto& earlier : plans) {
      if (support::same_path(earlier.target, plan.target)) {
        return fail(untrusted("That download would install two plug-ins to the same place."));
      }
    }
    if (something_at(plan.target) && plist_value(tools, plan.target, "CFBundleIdentifier") != plan.id) {
      return fail(
          untrusted(fmt::format("There is already a different plug-in called {} in your {} folder. Nothing "
                                "was changed \u2014 please move it aside first.",
                                plan.name, format_label(format))));
    }
    plans.push_back(std::move(plan));
  }
  std::stable_sort(plans.begin(), plans.end(), [](const Plan& a, const Plan& b) { return a.format < b.format; });
  return plans;
}

Result<Placed> place_all(const platform::ToolPaths& tools, const std::vector<Plan>& plans, Journal& journal,
                         const PlacementStepsForTesting& steps) {
  auto folders = std::make_shared<Folders>();
  folders->steps = steps;
  // The user's plug-in folders may be links of theirs; another account's folder or link on the
  // way refuses the install before anything is written.
  for (const auto& plan : plans) {
    auto opened = detail::open_trusted(plan.dir, detail::MissingFolders::create);
    if (!opened) {
      if (opened.error().err == detail::kOtherAccount)
        return fail(detail::other_account(detail::last_name(opened.error().at)));
      return fail(HubError::internal(
          fmt::format("could not create {}: {}", path_text(plan.dir), detail::fault_text(opened.error().err))));
    }
    folders->open.push_back(std::move(*opened));
    folders->paths.push_back(plan.dir);
  }
  std::vector<JournalBundle> noted;
  for (const auto& plan : plans) noted.push_back({plan.name, plan.id, path_text(plan.target)});
  HUB_TRY_VOID(journal.begin_plugin(std::move(noted)));

  // Only once every bundle is in place, and the install settled, are the replaced copies no
  // longer needed.
  Placed placed([folders] { folders->commit(); }, [folders] { folders->roll_back(); });
  for (size_t i = 0; i < plans.size(); ++i) HUB_TRY_VOID(place_one(tools, plans[i], i, journal, *folders));
  for (const auto& plan : plans) placed.bundles.push_back({plan.name, plan.id, path_text(plan.target), plan.format});
  return placed;
}

Result<Installed> install_plugin(const Services& services, const std::vector<fs::path>& bundles,
                                 const std::string& slug, const std::string& package_version, Journal& journal) {
  const std::string requirement =
      fmt::format("=anchor apple generic and certificate leaf[subject.OU] = \"{}\"", build::kExpectedTeamId);
  for (const auto& bundle : bundles) {
    auto checked = HUB_TRY(
        verify::run({services.tools.codesign, {"--verify", "--strict", "--deep", "-R", requirement, bundle.string()}}));
    // A check stopped at its time limit has judged nothing: no refusal of the plug-in.
    if (checked.timed_out) {
      return fail(HubError::make(
          ErrorKind::internal,
          fmt::format("The check of this plug-in did not finish within {}, so it was stopped. Nothing was installed; "
                      "try again.",
                      verify::time_limit_text(verify::kDefaultTimeLimit))));
    }
    if (!checked.success) return fail(untrusted(std::string(kNotSigned)));
  }
  const fs::path vst3_dir = HUB_TRY(settings::plugin_dir(services.env));
  const auto home = services.env.get("HOME");
  if (!home || home->empty()) return fail(HubError::internal("no home directory"));
  const fs::path au_dir = fs::path(*home) / "Library" / "Audio" / "Plug-Ins" / "Components";

  const auto plans = HUB_TRY(plan_bundles(services.tools, bundles, vst3_dir, au_dir));
  Placed placed = HUB_TRY(place_all(services.tools, plans, journal));
  const std::string version =
      plist_value(services.tools, plans.front().target, "CFBundleShortVersionString").value_or(package_version);
  Installed record{slug, InstallKind::plugin, placed.bundles, {}, version, placed.bundles.front().path};
  return settle(journal, std::move(placed), std::move(record));
}

}  // namespace hub::install
