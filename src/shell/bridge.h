#pragma once

// The toolkit-independent half of the page bridge: it reads a message of the page, decides it
// against the access table, answers the shell's own commands (event subscriptions, the version
// query) and hands the application's commands to the dispatcher. The window shell only carries
// messages, answers and event scripts between the web view and this class.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/access.h"
#include "shell/dispatcher.h"

namespace hub::shell {

// The page's event subscriptions. Thread-safe.
class EventRegistry {
 public:
  struct Listener {
    uint32_t id;
    uint32_t handler;  // the page callback to run
  };
  uint32_t listen(const std::string& event, uint32_t handler);
  void unlisten(const std::string& event, uint32_t id);
  std::vector<Listener> listeners(const std::string& event) const;

 private:
  mutable std::mutex mutex_;
  uint32_t next_id_ = 1;
  std::map<std::string, std::vector<Listener>, std::less<>> listeners_;
};

// The script that runs one page callback with an event object {event, id, payload}.
std::string event_delivery_script(uint32_t handler, const std::string& event, uint32_t id,
                                  const std::string& payload_json);

// Events on their way to the page, in the order they were emitted. Any thread adds an event's
// script; the thread that owns the web view takes everything waiting at once and runs it as one
// script, so a burst of events costs the page one evaluation instead of one each. Every event
// still reaches its listener with its own payload, in order. Thread-safe.
class EventQueue {
 public:
  // Adds one event's delivery script. True when nothing was waiting before, that is when the
  // caller must arrange for a delivery.
  bool push(std::string script);
  // Everything waiting, as one script (empty when nothing waits). A listener that throws stops
  // neither the events after it nor the ones in later deliveries.
  std::string take();

 private:
  std::mutex mutex_;
  std::vector<std::string> scripts_;
};

// The text the page-side bridge receives for an answer: {"ok":..,"value":..}.
std::string reply_text(const Answer& answer);

class Bridge {
 public:
  Bridge(Dispatcher& dispatcher, EventRegistry& events) : dispatcher_(dispatcher), events_(events) {}

  // `message` is the page's JSON text {"cmd": ..., "args": {...}}. `respond` is called exactly
  // once, possibly from another thread.
  void handle(const std::string& message, const Caller& caller, std::function<void(Answer)> respond);

 private:
  Answer shell_command(const std::string& command, const Json& args);

  Dispatcher& dispatcher_;
  EventRegistry& events_;
};

}  // namespace hub::shell
