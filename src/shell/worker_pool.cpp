#include "shell/worker_pool.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

namespace hub::shell {

struct WorkerPool::State {
  State(size_t c, ThreadStarter s) : ceiling(std::max<size_t>(c, 1)), starter(std::move(s)) {}

  const size_t ceiling;
  const ThreadStarter starter;
  mutable std::mutex mutex;
  size_t running = 0;  // workers alive, each running one task or about to take the next
  std::deque<Task> queue;
};

namespace {

// A worker runs the task it was started for, then the queue's tasks in order, and ends once the
// queue is empty. The count only drops under the lock, together with the look at the queue, so
// a task queued meanwhile is always taken by some worker.
void work(const std::shared_ptr<WorkerPool::State>& state, WorkerPool::Task task) {
  for (;;) {
    task();
    // The task's captures go before the lock is taken: they may answer a call or free a lot.
    task = nullptr;
    std::scoped_lock lock(state->mutex);
    if (state->queue.empty()) {
      --state->running;
      return;
    }
    task = std::move(state->queue.front());
    state->queue.pop_front();
  }
}

void start_detached_thread(std::function<void()> body) {
  std::thread(std::move(body)).detach();
}

}  // namespace

WorkerPool::WorkerPool(size_t ceiling) : WorkerPool(ceiling, start_detached_thread) {}

WorkerPool::WorkerPool(size_t ceiling, ThreadStarter starter_for_testing)
    : state_(std::make_shared<State>(ceiling, std::move(starter_for_testing))) {}

void WorkerPool::run(Task task) {
  std::scoped_lock lock(state_->mutex);
  if (state_->running >= state_->ceiling) {
    state_->queue.push_back(std::move(task));
    return;
  }
  // Started under the lock, so the new worker cannot finish and look at the count before the
  // count includes it. A refused thread throws here and leaves the count as it was.
  state_->starter([state = state_, task = std::move(task)]() mutable { work(state, std::move(task)); });
  ++state_->running;
}

size_t WorkerPool::running() const {
  std::scoped_lock lock(state_->mutex);
  return state_->running;
}

size_t WorkerPool::queued() const {
  std::scoped_lock lock(state_->mutex);
  return state_->queue.size();
}

}  // namespace hub::shell
