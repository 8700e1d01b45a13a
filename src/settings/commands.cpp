#include "settings/commands.h"

#include <fmt/format.h>

#include <vector>

#include "support/text.h"
#include "trust/folders.h"

namespace hub::settings {

namespace fs = std::filesystem;
using shell::AppContext;
using shell::Args;
using shell::OJson;
using shell::Outcome;

namespace {

// The page's names, in the order of the enumerations.
const std::vector<std::string_view> kThemeNames{"dark", "light", "system"};
const std::vector<std::string_view> kLocationNames{"download", "plugin", "content"};

Outcome answer_resolved(const platform::Environment& env) {
  return shell::outcome_of(resolved(env), [](const ResolvedSettings& r) { return to_json(r); });
}

std::optional<std::string>& field_of(Settings& settings, Location location) {
  switch (location) {
    case Location::download:
      return settings.download_dir;
    case Location::plugin:
      return settings.plugin_dir;
    case Location::content:
      return settings.content_dir;
  }
  return settings.download_dir;
}

std::string_view choose_another(Location location) {
  switch (location) {
    case Location::download:
      return trust::kChooseDownloadFolder;
    case Location::plugin:
      return trust::kChoosePluginFolder;
    case Location::content:
      return trust::kChooseContentFolder;
  }
  return trust::kChooseDownloadFolder;
}

Outcome get_settings(const Args&, AppContext& context) {
  return answer_resolved(context.platform.env);
}

Outcome set_theme(const Args& args, AppContext& context) {
  const auto theme = static_cast<Theme>(HUB_ARG(args.one_of("theme", kThemeNames)));
  const platform::Environment& env = context.platform.env;
  auto saved = update(env, [theme](Settings& s) { s.theme = theme; });
  if (!saved) return saved.error();
  return answer_resolved(env);
}

// Where the picker opens: the location's folder as it is now, else the nearest folder above it
// that exists (a default folder is only made when something is first put there), else the home
// folder; empty when none of them is there.
fs::path picker_start(const platform::Environment& env, Location location) {
  std::vector<fs::path> candidates;
  if (auto current = folder(env, location)) candidates.push_back(*current);
  if (auto home = platform::home_folder(env)) candidates.push_back(*home);
  for (fs::path candidate : candidates) {
    while (!candidate.empty()) {
      std::error_code ec;
      if (fs::is_directory(candidate, ec)) return candidate;
      if (!candidate.has_relative_path()) break;
      candidate = candidate.parent_path();
    }
  }
  return {};
}

Outcome choose_location(const Args& args, AppContext& context) {
  const auto location = static_cast<Location>(HUB_ARG(args.one_of("location", kLocationNames)));
  const platform::Environment& env = context.platform.env;
  // Settings that cannot be read cannot be changed either: the refusal comes before the user picks
  // a folder in vain, and before the check makes it.
  if (auto current = load(env); !current) return current.error();

  auto picked = context.platform.picker.pick_folder(std::string(picker_title(location)), picker_start(env, location));
  if (!picked) return answer_resolved(env);
  if (!picked->path) return HubError::internal(fmt::format("that folder could not be used: {}", picked->path.error()));
  const fs::path& path = *picked->path;

  if (auto usable = usable_folder(path, location); !usable) return usable.error();
  const std::string chosen = support::lossy_utf8(path.native());
  auto saved = update(env, [&](Settings& s) { field_of(s, location) = chosen; });
  if (!saved) return saved.error();
  if (auto published = publish_locations(env); !published) return published.error();
  return answer_resolved(env);
}

Outcome restore_default_locations(const Args&, AppContext& context) {
  const platform::Environment& env = context.platform.env;
  auto saved = update(env, [](Settings& s) {
    s.download_dir.reset();
    s.plugin_dir.reset();
    s.content_dir.reset();
  });
  if (!saved) return saved.error();
  if (auto published = publish_locations(env); !published) return published.error();
  return answer_resolved(env);
}

Outcome reveal_location(const Args& args, AppContext& context) {
  const auto location = static_cast<Location>(HUB_ARG(args.one_of("location", kLocationNames)));
  auto dir = folder(context.platform.env, location);
  if (!dir) return dir.error();
  // Made through the walk that installs and downloads take to it, so that no folder or link on the
  // way that another account can change leads the making elsewhere; made as the Hub makes its
  // folders, which no other account may change.
  auto opened = trust::open_folder(*dir, trust::MissingFolders::create);
  if (!opened) {
    const auto& fault = opened.error();
    if (auto refused = trust::refusal(fault.err, fault.at, {"open folders", choose_another(location)})) {
      return std::move(*refused);
    }
    return HubError::internal(fmt::format("could not open that folder: {}", trust::fault_text(fault.err)));
  }
  if (auto shown = context.platform.opener.reveal(*dir); !shown) return HubError::internal(shown.error());
  return OJson(nullptr);
}

}  // namespace

std::string_view picker_title(Location location) {
  switch (location) {
    case Location::download:
      return "Where should downloads be kept?";
    case Location::plugin:
      return "Where should plug-ins be installed?";
    case Location::content:
      return "Where should content be installed?";
  }
  return "Where should downloads be kept?";
}

void register_commands(shell::CommandTable& table) {
  table.emplace("get_settings", get_settings);
  table.emplace("set_theme", set_theme);
  table.emplace("choose_location", choose_location);
  table.emplace("restore_default_locations", restore_default_locations);
  table.emplace("reveal_location", reveal_location);
}

}  // namespace hub::settings
