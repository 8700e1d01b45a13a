#pragma once

// The window's capability, resolved into the access table that decides which of the shell's own
// commands ("plugin:{plugin}|{command}") the page may call. The application's own commands need
// no grant when they come from the application's local page.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hub::shell {

struct Grant {
  bool local = true;                       // granted to the local page only
  std::vector<std::string> window_labels;  // matched against the whole label
};

struct AccessTable {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
};

// The default sets of the nine core plug-ins, granted to the window "main".
const AccessTable& access_table();

// The shell's plug-ins, granted or not.
bool is_known_plugin(std::string_view plugin);

struct Caller {
  std::string window_label;
  bool local_page;  // the message came from the application's own page
};

// Why a call is refused, in the shell's words; none when it may proceed.
std::optional<std::string> refuse_call(const AccessTable& table, std::string_view command, const Caller& caller);

}  // namespace hub::shell
