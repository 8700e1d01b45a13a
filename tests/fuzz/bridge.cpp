// Raw messages of the page: whatever a script posts, the bridge answers once, with JSON, and the
// arguments are read by the shell's own readers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shell/bridge.h"
#include "support/fake_platform.h"
#include "support/json.h"

namespace {

using namespace hub::shell;

Outcome read_all_kinds(const Args& args, AppContext&) {
  (void)HUB_ARG(args.text("email"));
  (void)HUB_ARG(args.boolean("reuseInstalled"));
  (void)HUB_ARG(args.optional_text("latestVersion"));
  (void)HUB_ARG(args.one_of("theme", {"dark", "light", "system"}));
  return OJson(nullptr);
}

struct World {
  // Commands are the real names, so that the access table lets them through, with bodies that
  // only read their arguments.
  hub::test::FakePlatform fake{"/nonexistent"};
  hub::platform::Platform platform = fake.platform();
  AppContext context{platform};
  Dispatcher dispatcher{context,
                        CommandTable{{"sign_in", read_all_kinds}, {"ui_log", read_all_kinds}},
                        [](std::function<void()> task) { task(); }};
  EventRegistry events;
  Bridge bridge{dispatcher, events};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  std::string message(reinterpret_cast<const char*>(data), size);
  int answers = 0;
  world->bridge.handle(message, Caller{"main", true}, [&](Answer answer) {
    ++answers;
    if (!hub::json::Json::accept(answer.json)) std::abort();
  });
  if (answers != 1) std::abort();
  return 0;
}
