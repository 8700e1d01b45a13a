#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "app/command_table.h"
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
    bool ok = cv.wait_for(lock, std::chrono::seconds(10), [&] { return second_started; });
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
  Dispatcher d(f.context, std::move(t), thread_per_task());
  std::promise<Answer> slow, fast;
  d.dispatch(Invocation{"slow", Json::object(), [&](Answer a) { slow.set_value(a); }});
  d.dispatch(Invocation{"fast", Json::object(), [&](Answer a) { fast.set_value(a); }});
  EXPECT_EQ(fast.get_future().get().json, "true");
  EXPECT_EQ(slow.get_future().get().json, "true");
}

}  // namespace
}  // namespace hub::shell
