#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "app/command_table.h"
#include "shell/worker_pool.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace hub::shell {
namespace {

// Runs tasks inline so tests see answers at once.
TaskSpawner inline_tasks() {
  return [](std::function<void()> task) { task(); };
}

struct Fixture {
  test::TempDir home;
  test::FakePlatform fake{home.path()};
  platform::Platform platform = fake.platform();
  AppContext context{platform};

  std::optional<Answer> call(Dispatcher& d, const std::string& name, Json args, bool* handled = nullptr) {
    std::optional<Answer> answer;
    bool h = d.dispatch(Invocation{name, std::move(args), [&](Answer a) { answer = std::move(a); }});
    if (handled) *handled = h;
    return answer;
  }
};

CommandTable probe_table() {
  CommandTable t = app::build_command_table();
  t["probe"] = [](const Args& a, AppContext&) -> Outcome {
    std::string slug = HUB_ARG(a.text("productSlug"));
    bool reuse = HUB_ARG(a.boolean("reuseInstalled"));
    auto latest = HUB_ARG(a.optional_text("latestVersion"));
    size_t theme = HUB_ARG(a.one_of("theme", {"dark", "light", "system"}));
    OJson out;
    out["slug"] = slug;
    out["reuse"] = reuse;
    out["latest"] = latest ? OJson(*latest) : OJson(nullptr);
    out["theme"] = theme;
    return out;
  };
  t["failing"] = [](const Args&, AppContext&) -> Outcome { return HubError::make(ErrorKind::server, "nope"); };
  t["throwing"] = [](const Args&, AppContext&) -> Outcome { throw std::runtime_error("vector too long"); };
  t["throwing_other"] = [](const Args&, AppContext&) -> Outcome { throw 7; };
  return t;
}

TEST(Dispatcher, refuses_arguments_with_the_shell_texts) {
  Fixture f;
  Dispatcher d(f.context, probe_table(), inline_tasks());
  const Json ok = {{"productSlug", "kavro"}, {"reuseInstalled", true}, {"theme", "dark"}};
  struct Case {
    Json args;
    std::string rejection;
  } cases[] = {
      {Json::object(),
       R"("invalid args `productSlug` for command `probe`: command probe missing required key productSlug")"},
      {{{"productSlug", nullptr}},
       R"("invalid args `productSlug` for command `probe`: invalid type: null, expected a string")"},
      {{{"productSlug", 5}},
       R"("invalid args `productSlug` for command `probe`: invalid type: integer `5`, expected a string")"},
      {{{"productSlug", "k"}, {"reuseInstalled", "true"}},
       R"("invalid args `reuseInstalled` for command `probe`: invalid type: string \"true\", expected a boolean")"},
      {{{"productSlug", "k"}, {"reuseInstalled", true}, {"latestVersion", 1}, {"theme", "dark"}},
       R"("invalid args `latestVersion` for command `probe`: invalid type: integer `1`, expected a string")"},
      {{{"productSlug", "k"}, {"reuseInstalled", true}, {"theme", "Dark"}},
       R"("invalid args `theme` for command `probe`: unknown variant `Dark`, expected one of `dark`, `light` or `system`")"},
  };
  for (const auto& c : cases) {
    auto answer = f.call(d, "probe", c.args);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->json, c.rejection) << c.args.dump();
  }
  auto answer = f.call(d, "probe", ok);
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(answer->json, R"({"slug":"kavro","reuse":true,"latest":null,"theme":0})");
}

TEST(Dispatcher, unknown_names_are_not_handled) {
  Fixture f;
  Dispatcher d(f.context, probe_table(), inline_tasks());
  for (const char* name : {"UI_LOG", "ui_log ", "probe2", "", "plugin:app|version"}) {
    bool handled = true;
    auto answer = f.call(d, name, Json::object(), &handled);
    EXPECT_FALSE(handled) << name;
    EXPECT_FALSE(answer) << name;
  }
}

TEST(Dispatcher, command_failures_answer_the_error_object) {
  Fixture f;
  Dispatcher d(f.context, probe_table(), inline_tasks());
  auto answer = f.call(d, "failing", Json::object());
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->json, R"({"kind":"server","message":"nope"})");
}

TEST(Dispatcher, a_body_that_throws_answers_an_internal_error) {
  Fixture f;
  Dispatcher d(f.context, probe_table(), inline_tasks());
  auto answer = f.call(d, "throwing", Json::object());
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->json, R"({"kind":"internal","message":"Something went wrong: vector too long"})");
  answer = f.call(d, "throwing_other", Json::object());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json, R"({"kind":"internal","message":"Something went wrong: the command failed unexpectedly"})");
}

TEST(UiLog, answers_at_once_and_sets_the_flag_only_when_arguments_read) {
  Fixture f;
  // A spawner that never runs anything proves ui_log does not go through it.
  Dispatcher d(f.context, app::build_command_table(), [](std::function<void()>) {});
  testing::internal::CaptureStderr();
  auto refused = f.call(d, "ui_log", {{"message", "m"}});
  EXPECT_FALSE(f.context.alive.value.load());
  auto empty = f.call(d, "ui_log", {{"level", ""}, {"message", ""}});
  auto multi = f.call(d, "ui_log", {{"level", "boot"}, {"message", "a\nb"}});
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(refused && empty && multi);
  EXPECT_EQ(refused->json, R"("invalid args `level` for command `ui_log`: command ui_log missing required key level")");
  EXPECT_TRUE(empty->ok);
  EXPECT_EQ(empty->json, "null");
  EXPECT_TRUE(f.context.alive.value.load());
  EXPECT_EQ(err, "[ui/] \n[ui/boot] a\nb\n");
}

TEST(Dispatcher, tasks_run_concurrently) {
  Fixture f;
  std::mutex m;
  std::condition_variable cv;
  bool second_started = false;
  CommandTable t;
  t["slow"] = [&](const Args&, AppContext&) -> Outcome {
    std::unique_lock lock(m);
    // Finishes only once the other command has started: a serial runner would hang here.
    bool ok = cv.wait_for(lock, std::chrono::seconds(30), [&] { return second_started; });
    return OJson(ok);
  };
  t["fast"] = [&](const Args&, AppContext&) -> Outcome {
    {
      std::scoped_lock lock(m);
      second_started = true;
    }
    cv.notify_all();
    return OJson(true);
  };
  std::promise<Answer> slow, fast;
  CommandWorkers workers;
  Dispatcher d(f.context, std::move(t), workers.spawner());
  d.dispatch(Invocation{"slow", Json::object(), [&](Answer a) { slow.set_value(a); }});
  d.dispatch(Invocation{"fast", Json::object(), [&](Answer a) { fast.set_value(a); }});
  EXPECT_EQ(fast.get_future().get().json, "true");
  EXPECT_EQ(slow.get_future().get().json, "true");
}

// A gate that held commands wait at, counting how many wait there now and at most.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int inside = 0;
  int peak = 0;

  void pass() {
    std::unique_lock lock(m);
    peak = std::max(peak, ++inside);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --inside;
  }
  void release() {
    std::scoped_lock lock(m);
    open = true;
    cv.notify_all();
  }
  bool wait_inside(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside == n; });
  }
};

// Opens the gate when the test ends, however it ends. Declared after the workers, it lets every held
// call go before the workers are closed, which waits for them: a test that stops early then fails
// instead of hanging.
struct OpensAtTheEnd {
  Gate& gate;
  ~OpensAtTheEnd() { gate.release(); }
};

// Collects answers from any thread.
struct Answers {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Answer> all;

  std::function<void(Answer)> respond() {
    return [this](Answer a) {
      std::scoped_lock lock(m);
      all.push_back(std::move(a));
      cv.notify_all();
    };
  }
  bool wait_for_count(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return all.size() >= n; });
  }
  size_t count() {
    std::scoped_lock lock(m);
    return all.size();
  }
};

TEST(CommandWorkers, a_flood_beyond_the_ceiling_waits_in_the_queue_and_every_call_answers_once) {
  Fixture f;
  Gate gate;
  CommandTable t;
  t["held"] = [&](const Args&, AppContext&) -> Outcome {
    gate.pass();
    return OJson(true);
  };
  Answers answers;
  CommandWorkers workers;
  const OpensAtTheEnd opens{gate};
  Dispatcher d(f.context, std::move(t), workers.spawner());
  constexpr size_t kCalls = 1000;
  for (size_t i = 0; i < kCalls; ++i) ASSERT_TRUE(d.dispatch(Invocation{"held", Json::object(), answers.respond()}));
  // Exactly the ceiling runs; the rest waits without a thread of its own.
  ASSERT_TRUE(gate.wait_inside(static_cast<int>(kCommandWorkerCeiling)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(gate.peak, static_cast<int>(kCommandWorkerCeiling));
  EXPECT_EQ(answers.count(), 0u);

  gate.release();
  ASSERT_TRUE(answers.wait_for_count(kCalls));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::scoped_lock lock(answers.m);
  EXPECT_EQ(answers.all.size(), kCalls);
  for (const auto& a : answers.all) EXPECT_EQ(a.json, "true");
}

TEST(CommandWorkers, held_workers_never_delay_calls_below_the_ceiling) {
  Fixture f;
  Gate gate;
  CommandTable t;
  // Stands for a long download or an open folder picker.
  t["held"] = [&](const Args&, AppContext&) -> Outcome {
    gate.pass();
    return OJson("held");
  };
  t["quick"] = [](const Args&, AppContext&) -> Outcome { return OJson("quick"); };
  Answers held, quick;
  CommandWorkers workers;
  const OpensAtTheEnd opens{gate};
  Dispatcher d(f.context, std::move(t), workers.spawner());
  constexpr int kCeiling = static_cast<int>(kCommandWorkerCeiling);
  for (int i = 0; i < kCeiling - 1; ++i) d.dispatch(Invocation{"held", Json::object(), held.respond()});
  ASSERT_TRUE(gate.wait_inside(kCeiling - 1));
  d.dispatch(Invocation{"quick", Json::object(), quick.respond()});
  EXPECT_TRUE(quick.wait_for_count(1, std::chrono::seconds(30)));

  // At the ceiling a quick call waits its turn, and runs as soon as a worker is free.
  d.dispatch(Invocation{"held", Json::object(), held.respond()});
  ASSERT_TRUE(gate.wait_inside(kCeiling));
  d.dispatch(Invocation{"quick", Json::object(), quick.respond()});
  EXPECT_FALSE(quick.wait_for_count(2, std::chrono::milliseconds(100)));
  gate.release();
  EXPECT_TRUE(quick.wait_for_count(2, std::chrono::seconds(30)));
  EXPECT_TRUE(held.wait_for_count(kCommandWorkerCeiling, std::chrono::seconds(30)));
}

TEST(CommandWorkers, a_refused_thread_answers_its_call_with_an_internal_error_and_the_next_call_runs) {
  Fixture f;
  std::atomic<bool> refuse{true};
  auto pool = std::make_shared<WorkerPool>(4, [&](std::function<void()> body) {
    if (refuse) throw std::system_error(EAGAIN, std::generic_category());
    return std::thread(std::move(body));
  });
  CommandTable t;
  std::atomic<int> ran{0};
  t["work"] = [&](const Args&, AppContext&) -> Outcome {
    ++ran;
    return OJson("done");
  };
  Dispatcher d(f.context, std::move(t), [pool](std::function<void()> task) { pool->run(std::move(task)); });

  Answers refused;
  EXPECT_TRUE(d.dispatch(Invocation{"work", Json::object(), refused.respond()}));
  ASSERT_EQ(refused.count(), 1u);
  EXPECT_FALSE(refused.all[0].ok);
  EXPECT_EQ(refused.all[0].json,
            R"({"kind":"internal","message":"Something went wrong: could not start the command: )" +
                std::error_code(EAGAIN, std::generic_category()).message() + R"("})");
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(pool->running(), 0u);

  refuse = false;
  Answers later;
  d.dispatch(Invocation{"work", Json::object(), later.respond()});
  ASSERT_TRUE(later.wait_for_count(1));
  EXPECT_EQ(later.all[0].json, R"("done")");
  EXPECT_EQ(refused.count(), 1u);
}

TEST(WorkerPool, starts_queued_tasks_in_the_order_they_came) {
  WorkerPool pool(1);
  Gate gate;
  std::mutex m;
  std::vector<int> order;
  std::promise<void> done;
  pool.run([&] { gate.pass(); });
  ASSERT_TRUE(gate.wait_inside(1));
  for (int i = 1; i <= 5; ++i) {
    pool.run([&, i] {
      std::scoped_lock lock(m);
      order.push_back(i);
      if (i == 5) done.set_value();
    });
  }
  EXPECT_EQ(pool.queued(), 5u);
  gate.release();
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::scoped_lock lock(m);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
}

// Counts the worker threads that have gone all the way out, their thread-local state destroyed
// (as the TLS library's is when a thread ends); the last bit of that takes a while.
std::atomic<int> threads_gone{0};
struct LeavesSlowly {
  ~LeavesSlowly() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++threads_gone;
  }
};
thread_local std::optional<LeavesSlowly> leaves_slowly;

// Closing the pool is what lets the process end: the running tasks finish, the queued ones never
// start, nothing later is taken, and every worker thread has ended when it returns, so nothing of
// a worker is still running when the process tears its libraries down.
TEST(WorkerPool, closing_finishes_running_tasks_drops_queued_ones_and_joins_every_worker) {
  constexpr int kWorkers = 6;
  threads_gone = 0;
  WorkerPool pool(kWorkers);
  Gate gate;
  std::atomic<int> finished{0};
  std::atomic<bool> queued_ran{false};
  for (int i = 0; i < kWorkers; ++i) {
    pool.run([&] {
      leaves_slowly.emplace();
      gate.pass();
      ++finished;
    });
  }
  ASSERT_TRUE(gate.wait_inside(kWorkers));
  pool.run([&] { queued_ran = true; });
  std::promise<void> closed;
  std::thread closer([&] {
    pool.close();
    closed.set_value();
  });
  auto closing = closed.get_future();
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  gate.release();
  ASSERT_EQ(closing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  closer.join();
  EXPECT_EQ(finished.load(), kWorkers);
  EXPECT_FALSE(queued_ran.load());
  EXPECT_EQ(threads_gone.load(), kWorkers);
  EXPECT_THROW(pool.run([] {}), std::system_error);
}

}  // namespace
}  // namespace hub::shell
