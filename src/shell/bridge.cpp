/*
 * Carries each page message through strict parsing, the access check and dispatch, and keeps the
 * page's event subscriptions and pending event scripts. handle refuses anything unreadable or not
 * allowed by refuse_call. It answers "plugin:" commands itself through shell_command and hands
 * every other command to the dispatcher. EventRegistry and EventQueue each guard their state with
 * their own mutex. push reports the change from empty to waiting, so the caller arranges one take
 * per burst of events.
 */
#include "shell/bridge.h"

#include <fmt/format.h>

#include <algorithm>

#include "app_config.h"
#include "build_config.h"
#include "support/json.h"

namespace hub::shell {

// Ids come from one counter shared by all events, starting at 1.
uint32_t EventRegistry::listen(const std::string& event, uint32_t handler) {
  std::scoped_lock lock(mutex_);
  uint32_t id = next_id_++;
  listeners_[event].push_back(Listener{id, handler});
  return id;
}

void EventRegistry::unlisten(const std::string& event, uint32_t id) {
  std::scoped_lock lock(mutex_);
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  // An unknown event or id changes nothing; an emptied list stays in the map.
  std::erase_if(it->second, [id](const Listener& l) { return l.id == id; });
}

std::vector<EventRegistry::Listener> EventRegistry::listeners(const std::string& event) const {
  std::scoped_lock lock(mutex_);
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return {};
  // Returns a copy, so the caller can walk it while other threads listen or unlisten.
  return it->second;
}

std::string event_delivery_script(uint32_t handler, const std::string& event, uint32_t id,
                                  const std::string& payload_json) {
  // Doubled braces are literal braces for fmt. The event name is JSON-encoded; payload_json is
  // inserted as is and must already be JSON text. The guard makes the script do nothing when the
  // page has no bridge object.
  return fmt::format(
      "window.__HUB_BRIDGE__&&window.__HUB_BRIDGE__.runCallback({},{{\"event\":{},\"id\":{},\"payload\":{}}});",
      handler, json::dump_compact(json::Json(event)), id, payload_json);
}

bool EventQueue::push(std::string script) {
  std::scoped_lock lock(mutex_);
  scripts_.push_back(std::move(script));
  // True only when this push made the queue non-empty; later pushes before the next take return
  // false.
  return scripts_.size() == 1;
}

std::string EventQueue::take() {
  std::vector<std::string> scripts;
  {
    std::scoped_lock lock(mutex_);
    // Swapping under the lock lets the batch be built unlocked. A push arriving meanwhile starts
    // the next batch and returns true again.
    scripts.swap(scripts_);
  }
  // Each event ran as a script of its own before they were batched, so one listener's exception
  // could not keep the next event from its listener; the guard around each keeps it that way.
  std::string batch;
  for (const auto& script : scripts) {
    batch += "try{";
    batch += script;
    batch += "}catch(_){}";
  }
  return batch;
}

std::string reply_text(const Answer& answer) {
  // answer.json is inserted unquoted: Answer{true, "3"} gives {"ok":true,"value":3}.
  return fmt::format("{{\"ok\":{},\"value\":{}}}", answer.ok ? "true" : "false", answer.json);
}

namespace {

Answer refuse(std::string text) {
  // The refusal text becomes a JSON string as the answer's value.
  return Answer{false, json::dump_compact(json::Json(std::move(text)))};
}

Answer invalid(const std::string& command, std::string_view key, std::string_view reason) {
  return refuse(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

}  // namespace

Answer Bridge::shell_command(const std::string& command, const Json& args) {
  // For "plugin:event|listen" this gives "listen". With no '|', npos plus one is 0 and the whole
  // command is kept.
  const std::string name = command.substr(command.find('|') + 1);
  if (command == "plugin:event|listen" || command == "plugin:event|unlisten") {
    Args reader(name, args);
    auto event = reader.text("event");
    if (!event) return refuse(event.error().text);
    if (command == "plugin:event|listen") {
      auto handler = json::get_uint(args, "handler");
      // Values above UINT32_MAX are refused rather than truncated by the cast below.
      if (!handler || *handler > UINT32_MAX) return invalid(name, "handler", "expected a callback id");
      uint32_t id = events_.listen(*event, static_cast<uint32_t>(*handler));
      // Answers the new listener's id, which the page passes back as "eventId" to unlisten.
      return Answer{true, std::to_string(id)};
    }
    auto id = json::get_uint(args, "eventId");
    if (!id || *id > UINT32_MAX) return invalid(name, "eventId", "expected an event id");
    events_.unlisten(*event, static_cast<uint32_t>(*id));
    return Answer{true, "null"};
  }
  if (command == "plugin:app|version") return Answer{true, json::dump_compact(json::Json(config::version()))};
  if (command == "plugin:app|name") return Answer{true, json::dump_compact(json::Json(config::kProductName))};
  if (command == "plugin:app|identifier") return Answer{true, json::dump_compact(json::Json(build::kAppIdentifier))};
  if (command == "plugin:window|title") return Answer{true, json::dump_compact(json::Json(config::kMainWindow.title))};
  if (command == "plugin:window|is_resizable") return Answer{true, config::kMainWindow.resizable ? "true" : "false"};
  // A command the access table allows but this method does not answer, such as "plugin:path|join",
  // is refused here.
  return refuse(fmt::format("Command {} not found", command));
}

void Bridge::handle(const std::string& message, const Caller& caller, std::function<void(Answer)> respond) {
  // Any script in the page can post here, so a message that does not read (malformed, a number
  // out of range, a repeated "cmd" or "args") is refused like any other bad call.
  auto parsed = json::parse_strict(message);
  // A parse failure carries its error forward, so it and a bad "cmd" lead to the same refusal.
  auto command = parsed ? json::get_string(*parsed, "cmd") : tl::unexpected(parsed.error());
  if (!command) {
    respond(refuse("invalid message from the page"));
    return;
  }
  // A message without "args" runs the command with an empty object.
  Json args = Json::object();
  if (auto found = parsed->find("args"); found != parsed->end()) {
    if (json::is_repeated_key(*found)) {
      respond(refuse("invalid message from the page"));
      return;
    }
    args = std::move(*found);
  }
  // The access check comes before any work, the shell's own commands included.
  if (auto refusal = refuse_call(access_table(), *command, caller)) {
    respond(refuse(*refusal));
    return;
  }
  if (command->starts_with("plugin:")) {
    respond(shell_command(*command, args));
    return;
  }
  // The dispatcher drops what it does not know; the shell refuses it in its own words.
  std::function<void(Answer)> shared = respond;
  if (!dispatcher_.dispatch(Invocation{*command, std::move(args), std::move(respond)})) {
    shared(refuse(fmt::format("Command {} not found", *command)));
  }
}

}  // namespace hub::shell
