/*
 * Builds the table of permitted shell commands once and decides for each page message whether it
 * may run. derive expands each plug-in's default command list into "plugin:{plugin}|{command}"
 * keys. Each key gets a local-only grant for the window labelled "main". access_table caches that
 * result. refuse_call lets application commands from the local page through outright. Otherwise it
 * requires a known plug-in name, lets a denied entry win over any grant, and needs a grant that
 * matches both locality and the exact window label.
 */
#include "shell/access.h"

#include <fmt/format.h>

#include <array>

namespace hub::shell {

namespace {

// One plug-in's name with the command names of its default set, which derive turns into table
// keys.
struct PluginSet {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// Members of the set "core:default", in order, each expanded to its "allow-" permissions.
const std::vector<PluginSet>& core_default() {
  // A function-local static, built on the first call and shared by every later one.
  static const std::vector<PluginSet> sets = {
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                  "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                  "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                  "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                  "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                  "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                  "scale_factor",       "scene_identifier",   "theme",           "title"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "shell_version", "version"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"resources", {"close"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
  };
  return sets;
}

AccessTable derive() {
  AccessTable table;
  for (const auto& set : core_default()) {
    for (auto command : set.commands) {
      // Plugin "path" with command "join" gives the key "plugin:path|join", holding one local-only
      // grant for window "main". A name listed twice would only add a second identical grant.
      table.allowed[fmt::format("plugin:{}|{}", set.plugin, command)].push_back(Grant{true, {"main"}});
    }
  }
  return table;
}

}  // namespace

const AccessTable& access_table() {
  // Derived once on first use; every caller then reads the same table.
  static const AccessTable table = derive();
  return table;
}

bool is_known_plugin(std::string_view plugin) {
  // Holds three plug-ins (dialog, opener, updater) that core_default does not list. Their commands
  // pass this name check but are then refused for lack of an allowed entry.
  static constexpr std::array<std::string_view, 12> kPlugins = {
      "app", "event", "image", "menu", "path", "resources", "tray", "webview", "window", "dialog", "opener", "updater"};
  for (auto p : kPlugins) {
    if (p == plugin) return true;
  }
  return false;
}

std::optional<std::string> refuse_call(const AccessTable& table, std::string_view command, const Caller& caller) {
  const bool plugin_command = command.starts_with("plugin:");
  // An application command from the local page needs no grant. From any other page it falls
  // through and needs an allowed entry like a plug-in command.
  if (!plugin_command && caller.local_page) return std::nullopt;
  if (plugin_command) {
    // Skips the 7 characters of "plugin:", so "plugin:window|title" names the plug-in "window".
    // With no '|', find gives npos and the whole rest is taken as the name.
    std::string_view rest = command.substr(7);
    std::string_view plugin = rest.substr(0, rest.find('|'));
    if (!is_known_plugin(plugin)) return fmt::format("plugin {} not found", plugin);
  }
  auto not_allowed = fmt::format("Command {} not allowed by ACL", command);
  // Denial is checked before any grant, so a denied command stays refused whatever grants it has.
  if (table.denied.contains(command)) return not_allowed;
  auto it = table.allowed.find(command);
  if (it == table.allowed.end()) return not_allowed;
  for (const auto& grant : it->second) {
    // A local-only grant does not count for a remote page. Labels must be equal as a whole, so
    // "main2" does not match "main".
    if (grant.local && !caller.local_page) continue;
    for (const auto& label : grant.window_labels) {
      if (label == caller.window_label) return std::nullopt;
    }
  }
  return not_allowed;
}

}  // namespace hub::shell
