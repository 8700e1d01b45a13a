#pragma once

// The single handler of every application command. It answers `ui_log` on the calling thread and
// starts every other command as a task of its own, so it never blocks and answers arrive in the
// order the tasks finish.

#include <cstddef>
#include <functional>
#include <string>

#include "shell/command.h"
#include "shell/worker_pool.h"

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

// Runs a task detached from the caller. A spawner that cannot start the task throws
// std::system_error, as std::thread does, and never runs it; the dispatcher then answers the call
// with an internal error.
using TaskSpawner = std::function<void(std::function<void()>)>;

// Commands that may run at once before further calls wait in a queue. A command holds its worker
// for as long as it runs: a download for the whole transfer (hours on a slow line), the folder
// picker until the user closes it, a backend call up to its 20-second limit. The page starts a few
// of each at most, so 64 leaves ample room for them while bounding what a page that floods the
// bridge can make the process hold (64 threads and their stacks).
inline constexpr size_t kCommandWorkerCeiling = 64;

// The command runtime as the application builds it: a worker per command up to
// kCommandWorkerCeiling, then a first-in, first-out queue. Its owner closes it once the window has
// closed; the spawners it hands out refer to it and must not outlive it.
class CommandWorkers {
 public:
  CommandWorkers() : pool_(kCommandWorkerCeiling) {}

  TaskSpawner spawner() {
    return [this](std::function<void()> task) { pool_.run(std::move(task)); };
  }
  // See WorkerPool::close.
  void close() { pool_.close(); }

 private:
  WorkerPool pool_;
};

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
