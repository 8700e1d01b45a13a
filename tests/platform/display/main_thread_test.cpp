// Work handed to the main thread from workers runs on the main thread, whatever the main thread is
// doing at that moment: in particular between two iterations of its loop, when it holds no claim
// on the main context (g_application_run iterates that way). The page's answers, the restart's
// quit and the folder picker's dialog all take this way; anything of the toolkit, the web view or
// JavaScriptCore touched on a worker, even a reference dropped, can crash the process later.

#include "platform/linux/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace hub::platform::linux_impl {
namespace {

struct Tally {
  GThread* main_thread = g_thread_self();
  std::atomic<int> ran{0};
  std::atomic<int> ran_elsewhere{0};
  std::atomic<int> released{0};
  std::atomic<int> released_elsewhere{0};
};

// What one call hands over: the tally, as a reply hands over its reply object.
struct Handed {
  Tally* tally;
};

gboolean note_run(gpointer data) {
  Tally& tally = *static_cast<Handed*>(data)->tally;
  if (g_thread_self() != tally.main_thread) ++tally.ran_elsewhere;
  ++tally.ran;
  return G_SOURCE_REMOVE;
}

void note_release(gpointer data) {
  auto* handed = static_cast<Handed*>(data);
  if (g_thread_self() != handed->tally->main_thread) ++handed->tally->released_elsewhere;
  ++handed->tally->released;
  delete handed;
}

gboolean give_up(gpointer) {
  ADD_FAILURE() << "not every callback ran within 60 seconds";
  std::abort();
}

TEST(RunOnMainThread, callbacks_and_releases_from_workers_run_on_the_main_thread_between_iterations) {
  constexpr int kWorkers = 4;
  constexpr int kCallsEach = 50000;
  constexpr int kCalls = kWorkers * kCallsEach;
  Tally tally;
  guint watchdog = g_timeout_add_seconds(60, give_up, nullptr);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&tally] {
      for (int i = 0; i < kCallsEach; ++i) {
        run_on_main_thread(note_run, new Handed{&tally}, note_release);
        // Calls spread out over many iterations of the loop, as a command's answers come.
        std::this_thread::yield();
      }
    });
  }
  // As g_application_run does: one iteration at a time, each of which takes the main context and
  // gives it up again.
  while (tally.released.load() < kCalls) g_main_context_iteration(nullptr, TRUE);
  for (auto& worker : workers) worker.join();
  g_source_remove(watchdog);
  EXPECT_EQ(tally.ran.load(), kCalls);
  EXPECT_EQ(tally.ran_elsewhere.load(), 0);
  EXPECT_EQ(tally.released_elsewhere.load(), 0);
}

}  // namespace
}  // namespace hub::platform::linux_impl
