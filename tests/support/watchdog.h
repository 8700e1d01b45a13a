#pragma once

// A bound on a wait in a test that the code under test ends: where a fault would make it endless,
// the test fails by its name and by what it waited on, instead of running into the test runner's
// time limit, which names neither and, where one process runs many tests, takes the rest along.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace hub::test {

// While it lives, a thread of its own watches the clock. When `limit` passes first, the running
// test fails, saying `what` did not end, and the process ends at once: the wait still goes on, on
// a thread or in a call that nothing can take back, so nothing after it could be trusted. The
// limit is generous (the machines that run the tests are busy) and below the runner's own.
class Watchdog {
 public:
  explicit Watchdog(std::string what, std::chrono::seconds limit = std::chrono::seconds(60))
      : thread_([this, what = std::move(what), limit] {
          std::unique_lock lock(mutex_);
          if (ended_.wait_for(lock, limit, [this] { return over_; })) return;
          const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
          const std::string name =
              test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "(no test)";
          ADD_FAILURE() << name << ": " << what << " did not end within " << limit.count() << " seconds";
          std::fflush(stdout);
          std::abort();
        }) {}
  ~Watchdog() {
    {
      std::scoped_lock lock(mutex_);
      over_ = true;
    }
    ended_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool over_ = false;
  std::thread thread_;  // last: it starts once the rest is there
};

}  // namespace hub::test
