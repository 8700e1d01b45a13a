#pragma once

// The command surface as the core sees it: a command reads its arguments from the page's JSON
// object, in table order, and answers once with a JSON result, a HubError, or (for an argument
// it cannot read) the shell's plain-text refusal.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.h"
#include "platform/platform.h"

namespace hub::auth {
class Auth;
}

namespace hub::shell {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// The shell's own refusal of a call: a plain JSON string, never a HubError.
struct Refusal {
  std::string text;
};

template <typename T>
using ArgRead = tl::expected<T, Refusal>;

// The arguments of one call with the readers whose failures are the shell's refusals.
class Args {
 public:
  Args(std::string command, Json args) : command_(std::move(command)), args_(std::move(args)) {}

  const std::string& command() const { return command_; }

  ArgRead<std::string> text(std::string_view key) const;
  ArgRead<bool> boolean(std::string_view key) const;
  // A missing key or null is none.
  ArgRead<std::optional<std::string>> optional_text(std::string_view key) const;
  // One of `names` (exact, case-sensitive); returns its index.
  ArgRead<size_t> one_of(std::string_view key, const std::vector<std::string_view>& names) const;

 private:
  Refusal invalid(std::string_view key, std::string_view reason) const;

  std::string command_;
  Json args_;
};

// The one atomic flag that the page's first report sets.
struct UiAlive {
  std::atomic<bool> value{false};
};

// Raised once, when the window has closed and the application ends: the application's own waits
// (the watchdog's) end at once instead of holding the process open. Thread-safe.
class Quitting {
 public:
  void raise();
  bool raised() const;
  // Waits until `limit` has passed or the flag is raised; true when it was raised.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  mutable std::mutex mutex_;
  std::condition_variable raised_now_;
  bool raised_ = false;
};

// Shared application state, registered by the setup hook before any command is served.
struct AppContext {
  explicit AppContext(platform::Platform& p) : platform(p) {}
  platform::Platform& platform;
  std::shared_ptr<auth::Auth> auth;  // set by the setup hook
  UiAlive alive;
  Quitting quitting;

  ArgRead<auth::Auth*> auth_state() const;
};

// A command's outcome: the success value, its own failure, or a refusal of its arguments.
using Outcome = std::variant<OJson, HubError, Refusal>;

using CommandBody = std::function<Outcome(const Args&, AppContext&)>;

// name -> body. Built once at start-up; read-only afterwards.
using CommandTable = std::map<std::string, CommandBody, std::less<>>;

// Turns a Result into an Outcome, writing the value with `to_json`.
template <typename T, typename F>
Outcome outcome_of(Result<T>&& result, F&& to_json) {
  if (!result) return std::move(result).error();
  return OJson(to_json(*result));
}

inline Outcome outcome_of(Result<void>&& result) {
  if (!result) return std::move(result).error();
  return OJson(nullptr);
}

}  // namespace hub::shell

// Reads one argument inside a command body; a failed read ends the call with its refusal.
#define HUB_ARG(expr)                                              \
  ({                                                               \
    auto hub_arg_ = (expr);                                        \
    if (!hub_arg_) return ::hub::shell::Outcome(hub_arg_.error()); \
    std::move(*hub_arg_);                                          \
  })
