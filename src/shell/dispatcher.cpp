#include "shell/dispatcher.h"

#include <fmt/format.h>

#include <memory>
#include <system_error>

#include "support/json.h"
#include "support/log.h"

namespace hub::shell {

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

namespace {

// A body that throws (out of memory, a fault a module did not foresee) answers its call with an
// internal error instead of ending the process; locks it held are released on the way out.
Outcome run_body(const CommandBody& body, Args args, AppContext& context) {
  try {
    return body(args, context);
  } catch (const std::exception& e) {
    return HubError::internal(e.what());
  } catch (...) {
    return HubError::internal("the command failed unexpectedly");
  }
}

}  // namespace

bool Dispatcher::has_command(std::string_view name) const {
  return table_.find(name) != table_.end();
}

bool Dispatcher::dispatch(Invocation invocation) {
  auto it = table_.find(invocation.name);
  if (it == table_.end()) return false;
  if (invocation.name == "ui_log") {
    // Answered at once on the calling thread: the page's reports must never queue behind work.
    invocation.respond(answer_of(run_body(it->second, Args(invocation.name, std::move(invocation.args)), context_)));
    return true;
  }
  // Shared with the task, so the call can still be answered when the task never starts.
  auto call = std::make_shared<Invocation>(std::move(invocation));
  try {
    spawn_([this, body = it->second, call] {
      Outcome outcome = run_body(body, Args(call->name, std::move(call->args)), context_);
      call->respond(answer_of(outcome));
    });
  } catch (const std::system_error& e) {
    call->respond(answer_of(HubError::internal(fmt::format("could not start the command: {}", e.code().message()))));
  }
  return true;
}

}  // namespace hub::shell
