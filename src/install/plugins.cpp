#include "install/plugins.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "build_config.h"
#include "install/files.h"
#include "install/journal.h"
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
constexpr std::chrono::seconds kPlistTimeLimit{60};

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

struct Placement {
  fs::path target;
  std::optional<fs::path> outgoing;
};

int system_rename(const fs::path& from, const fs::path& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Takes back what the placements did, last first. Failures are ignored: the error that led here
// is the one the user needs to see.
void roll_back(const std::vector<Placement>& placed, const PlacementStepsForTesting& steps) {
  for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
    remove_tree(it->target);
    if (it->outgoing) (void)steps.rename(*it->outgoing, it->target);
  }
}

// Places one plan; `index` is its number in the install's journal.
Result<std::optional<fs::path>> place_one(const platform::ToolPaths& tools, const Plan& plan, size_t index,
                                          Journal* journal, const PlacementStepsForTesting& steps) {
  std::error_code ec;
  fs::create_directories(plan.dir, ec);
  if (ec) return fail(HubError::internal(fmt::format("could not create {}: {}", path_text(plan.dir), ec.message())));
  const fs::path incoming = plan.dir / fmt::format(".{}.incoming", plan.name);
  const fs::path outgoing = plan.dir / fmt::format(".{}.outgoing", plan.name);
  // Leftovers of an earlier attempt; a link planted here is removed, never followed.
  remove_tree(incoming);
  remove_tree(outgoing);

  auto copied = verify::run_program({tools.cp, {"-Rp", plan.source.string(), incoming.string()}});
  if (!copied) return fail(HubError::internal(fmt::format("could not copy: {}", copied.error())));
  if (!copied->success) {
    remove_tree(incoming);
    return fail(HubError::internal(
        fmt::format("could not copy the plug-in into place: {}", support::trim_unicode(copied->err))));
  }
  // Only a real folder may be renamed into place: a link that appeared at the copy's name would
  // otherwise become the installed plug-in.
  struct stat st {};
  if (::lstat(incoming.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    remove_tree(incoming);
    return fail(HubError::internal(
        fmt::format("could not copy the plug-in into place: {} is not a folder", path_text(incoming))));
  }
  // The copy keeps the package's bits; what lands in the user's folder gets the bits the user's
  // own files get, so no other account can change code that audio software loads.
  if (const int err = support::apply_umask_below(incoming); err != 0) {
    remove_tree(incoming);
    return fail(HubError::internal(fmt::format("could not copy the plug-in into place: {}", os_error(err))));
  }

  bool moved_aside = false;
  if (something_at(plan.target)) {
    // Checked again right before anything moves: another program may have put something there.
    if (plist_value(tools, plan.target, "CFBundleIdentifier") != plan.id) {
      remove_tree(incoming);
      return fail(
          untrusted(fmt::format("A different plug-in called {} appeared in your {} folder while this was "
                                "installing. Nothing was changed \u2014 please move it aside first.",
                                plan.name, format_label(plan.format))));
    }
    if (const int err = steps.rename(plan.target, outgoing); err != 0) {
      remove_tree(incoming);
      return fail(HubError::internal(fmt::format("could not replace the old version: {}", os_error(err))));
    }
    moved_aside = true;
  }
  if (journal != nullptr) {
    if (auto noted = journal->reaching(index); !noted) {
      if (moved_aside) (void)steps.rename(outgoing, plan.target);
      remove_tree(incoming);
      return fail(std::move(noted).error());
    }
  }
  if (const int err = steps.rename(incoming, plan.target); err != 0) {
    if (moved_aside) (void)steps.rename(outgoing, plan.target);
    remove_tree(incoming);
    return fail(HubError::internal(fmt::format("could not install: {}", os_error(err))));
  }
  return moved_aside ? std::optional<fs::path>(outgoing) : std::nullopt;
}

}  // namespace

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
  auto printed = verify::run({tools.plistbuddy, {"-c", "Print :" + key, plist.string()}, kPlistTimeLimit});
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

Result<std::vector<Bundle>> place_all(const platform::ToolPaths& tools, const std::vector<Plan>& plans) {
  return place_all(tools, plans, nullptr, {}, {});
}

Result<std::vector<Bundle>> place_all_ForTesting(const platform::ToolPaths& tools, const std::vector<Plan>& plans,
                                                 const PlacementStepsForTesting& steps) {
  return place_all(tools, plans, nullptr, {}, steps);
}

Result<std::vector<Bundle>> place_all(const platform::ToolPaths& tools, const std::vector<Plan>& plans,
                                      Journal* journal, const OnPlaced& on_placed,
                                      const PlacementStepsForTesting& seams) {
  PlacementStepsForTesting steps = seams;
  if (!steps.rename) steps.rename = system_rename;
  if (journal != nullptr) {
    std::vector<JournalBundle> noted;
    for (const auto& plan : plans) noted.push_back({plan.name, plan.id, path_text(plan.target)});
    HUB_TRY_VOID(journal->begin_plugin(std::move(noted)));
  }
  std::vector<Placement> placed;
  for (size_t i = 0; i < plans.size(); ++i) {
    auto outgoing = place_one(tools, plans[i], i, journal, steps);
    if (!outgoing) {
      roll_back(placed, steps);
      return fail(std::move(outgoing).error());
    }
    placed.push_back({plans[i].target, *outgoing});
  }
  std::vector<Bundle> out;
  for (const auto& plan : plans) out.push_back({plan.name, plan.id, path_text(plan.target), plan.format});
  if (on_placed) {
    if (auto done = on_placed(out); !done) {
      roll_back(placed, steps);
      return fail(std::move(done).error());
    }
  }
  // Only now, with every bundle in place, are the replaced copies no longer needed.
  for (const auto& placement : placed) {
    if (placement.outgoing) remove_tree(*placement.outgoing);
  }
  return out;
}

Result<Installed> install_plugin(const Services& services, const std::vector<fs::path>& bundles,
                                 const std::string& slug, const std::string& package_version) {
  return install_plugin(services, bundles, slug, package_version, nullptr);
}

Result<Installed> install_plugin(const Services& services, const std::vector<fs::path>& bundles,
                                 const std::string& slug, const std::string& package_version, Journal* journal) {
  const std::string requirement =
      fmt::format("=anchor apple generic and certificate leaf[subject.OU] = \"{}\"", build::kExpectedTeamId);
  for (const auto& bundle : bundles) {
    auto checked = HUB_TRY(
        verify::run({services.tools.codesign, {"--verify", "--strict", "--deep", "-R", requirement, bundle.string()}}));
    if (!checked.success) return fail(untrusted(std::string(kNotSigned)));
  }
  const fs::path vst3_dir = HUB_TRY(settings::plugin_dir(services.env));
  const auto home = services.env.get("HOME");
  if (!home || home->empty()) return fail(HubError::internal("no home directory"));
  const fs::path au_dir = fs::path(*home) / "Library" / "Audio" / "Plug-Ins" / "Components";

  const auto plans = HUB_TRY(plan_bundles(services.tools, bundles, vst3_dir, au_dir));
  Installed installed;
  auto record_of = [&](const std::vector<Bundle>& placed) -> Result<void> {
    const std::string version =
        plist_value(services.tools, plans.front().target, "CFBundleShortVersionString").value_or(package_version);
    installed = Installed{slug, InstallKind::plugin, placed, {}, version, placed.front().path};
    if (journal != nullptr) return journal->placed(installed);
    return {};
  };
  HUB_TRY_VOID(place_all(services.tools, plans, journal, record_of, {}));
  return installed;
}

}  // namespace hub::install
