#include "shell/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

namespace hub::shell {

struct WorkerPool::State {
  State(size_t c, ThreadStarter s) : ceiling(std::max<size_t>(c, 1)), starter(std::move(s)) {}

  const size_t ceiling;
  const ThreadStarter starter;
  mutable std::mutex mutex;
  std::condition_variable all_ended;  // notified when `running` drops to zero
  size_t running = 0;                 // workers alive, each running one task or about to take the next
  bool closed = false;
  std::deque<Task> queue;
  // Every worker started and not joined yet, and those among them that took their last task and
  // only have to return: these are joined by the next `run`, so a long session does not collect
  // one thread object per command.
  std::map<std::thread::id, std::thread> threads;
  std::vector<std::thread::id> ended;

  // The threads of workers that have ended, taken out to be joined outside the lock.
  std::vector<std::thread> take_ended() {
    std::vector<std::thread> taken;
    for (const auto& id : ended) {
      auto it = threads.find(id);
      if (it == threads.end()) continue;
      taken.push_back(std::move(it->second));
      threads.erase(it);
    }
    ended.clear();
    return taken;
  }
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
      state->ended.push_back(std::this_thread::get_id());
      if (state->running == 0) state->all_ended.notify_all();
      return;
    }
    task = std::move(state->queue.front());
    state->queue.pop_front();
  }
}

std::thread start_thread(std::function<void()> body) {
  return std::thread(std::move(body));
}

void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace

WorkerPool::WorkerPool(size_t ceiling) : WorkerPool(ceiling, start_thread) {}

WorkerPool::WorkerPool(size_t ceiling, ThreadStarter starter_for_testing)
    : state_(std::make_shared<State>(ceiling, std::move(starter_for_testing))) {}

WorkerPool::~WorkerPool() {
  close();
}

void WorkerPool::run(Task task) {
  std::vector<std::thread> ended;
  {
    std::scoped_lock lock(state_->mutex);
    if (state_->closed) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
    ended = state_->take_ended();
    if (state_->running >= state_->ceiling) {
      state_->queue.push_back(std::move(task));
    } else {
      // Started under the lock, so the new worker cannot finish and look at the count before the
      // count includes it, nor note its end before its thread is kept. A refused thread throws
      // here and leaves the count as it was.
      std::thread thread =
          state_->starter([state = state_, task = std::move(task)]() mutable { work(state, std::move(task)); });
      const std::thread::id id = thread.get_id();
      state_->threads.emplace(id, std::move(thread));
      ++state_->running;
    }
  }
  // A worker in `ended` has left the lock behind for good and only returns.
  join_all(ended);
}

void WorkerPool::close() {
  std::deque<Task> dropped;
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->queue);
    state_->all_ended.wait(lock, [&] { return state_->running == 0; });
    for (auto& [id, thread] : state_->threads) threads.push_back(std::move(thread));
    state_->threads.clear();
    state_->ended.clear();
  }
  join_all(threads);
  // The dropped tasks' captures go outside the lock: they may free a lot.
  dropped.clear();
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
