#pragma once

// The single handler of every application command. It answers `ui_log` on the calling thread and
// starts every other command as a task of its own, so it never blocks and answers arrive in the
// order the tasks finish.

#include <functional>
#include <string>

#include "shell/command.h"

namespace hub::shell {

// The answer of one call: a success body (compact JSON) or a rejection value (JSON).
struct Answer {
  bool ok;
  std::string json;
};

struct Invocation {
  std::string name;
  Json args;
  // Answers the call; called exactly once, from any thread.
  std::function<void(Answer)> respond;
};

// Runs a task detached from the caller. Each task gets a thread of its own, so a long download
// never holds up another command.
using TaskSpawner = std::function<void(std::function<void()>)>;
TaskSpawner thread_per_task();

class Dispatcher {
 public:
  Dispatcher(AppContext& context, CommandTable table, TaskSpawner spawn)
      : context_(context), table_(std::move(table)), spawn_(std::move(spawn)) {}

  // False when `invocation.name` is no command; the invocation is then dropped unanswered and
  // the shell refuses the call in its own words.
  bool dispatch(Invocation invocation);

  bool has_command(std::string_view name) const;

 private:
  AppContext& context_;
  CommandTable table_;
  TaskSpawner spawn_;
};

// Writes an outcome as the call's answer.
Answer answer_of(const Outcome& outcome);

// The page's report: sets the flag and echoes "[ui/{level}] {message}" unchanged.
void ui_log(UiAlive& alive, const std::string& level, const std::string& message);

// The command body of ui_log, which every command table holds.
Outcome ui_log_command(const Args& args, AppContext& context);

}  // namespace hub::shell
