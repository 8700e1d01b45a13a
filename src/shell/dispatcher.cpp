#include "shell/dispatcher.h"

#include <fmt/format.h>

#include <thread>

#include "support/json.h"
#include "support/log.h"

namespace hub::shell {

TaskSpawner thread_per_task() {
  return [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
}

Answer answer_of(const Outcome& outcome) {
  if (const auto* value = std::get_if<OJson>(&outcome)) return Answer{true, json::dump_compact(*value)};
  if (const auto* error = std::get_if<HubError>(&outcome)) return Answer{false, json::dump_compact(error->to_json())};
  return Answer{false, json::dump_compact(Json(std::get<Refusal>(outcome).text))};
}

void ui_log(UiAlive& alive, const std::string& level, const std::string& message) {
  alive.value.store(true, std::memory_order_relaxed);
  support::log_line(fmt::format("[ui/{}] {}", level, message));
}

Outcome ui_log_command(const Args& args, AppContext& context) {
  std::string level = HUB_ARG(args.text("level"));
  std::string message = HUB_ARG(args.text("message"));
  ui_log(context.alive, level, message);
  return OJson(nullptr);
}

bool Dispatcher::has_command(std::string_view name) const {
  return table_.find(name) != table_.end();
}

bool Dispatcher::dispatch(Invocation invocation) {
  auto it = table_.find(invocation.name);
  if (it == table_.end()) return false;
  if (invocation.name == "ui_log") {
    // Answered at once on the calling thread: the page's reports must never queue behind work.
    invocation.respond(answer_of(it->second(Args(invocation.name, std::move(invocation.args)), context_)));
    return true;
  }
  CommandBody body = it->second;
  spawn_([this, body = std::move(body), invocation = std::move(invocation)]() mutable {
    Outcome outcome = body(Args(invocation.name, std::move(invocation.args)), context_);
    invocation.respond(answer_of(outcome));
  });
  return true;
}

}  // namespace hub::shell
