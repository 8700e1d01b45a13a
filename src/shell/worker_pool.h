#pragma once

// The threads that run the application's commands.
//
// Every task gets a worker of its own as long as fewer than `ceiling` tasks run, so a command that
// holds its worker for a long time (a download streaming for hours, a folder picker waiting for the
// user, a slow backend) never delays another command. Beyond the ceiling, tasks wait in a queue and
// start in the order they came, each as soon as a running task ends. Workers are started on demand
// and end when the queue is empty, so an idle application holds no worker at all.
//
// Starting a worker can fail (the system refuses another thread). `run` then throws the
// std::system_error that std::thread throws, and the task is dropped without running: the caller,
// which still holds whatever the task was to answer, answers it with the error instead.
//
// Every worker is joined, never left behind: the process may only end once no worker is inside a
// library that the end of the process tears down (the TLS library, libcurl, the C++ runtime's own
// statics). `close` drops the tasks that have not started, waits for the running ones and joins
// every worker; the destructor closes the pool.

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace hub::shell {

class WorkerPool {
 public:
  using Task = std::function<void()>;
  // Starts a thread that runs `body` and hands it over to be joined; throws std::system_error when
  // the system refuses.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  explicit WorkerPool(size_t ceiling);
  // The same with the thread starter replaced, so tests can make the system refuse threads.
  WorkerPool(size_t ceiling, ThreadStarter starter_for_testing);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker now, or queues it when `ceiling` tasks are running. Throws
  // std::system_error (and never runs the task) when a worker was needed and could not be started,
  // or when the pool is closed.
  void run(Task task);

  // Refuses every later task, drops the queued ones unrun, waits until the running tasks have
  // ended and joins every worker. Whoever asks the running tasks to end early (cancelled transfers,
  // answered dialogs) does so before. Call it from a thread that is not one of the workers.
  void close();

  // The number of tasks running and waiting.
  size_t running() const;
  size_t queued() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace hub::shell
