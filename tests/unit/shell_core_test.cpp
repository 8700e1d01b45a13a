// The toolkit-independent half of the window shell: serving the page, the access table and the
// bridge's own commands.

#include <brotli/encode.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "app/command_table.h"
#include "app_config.h"
#include "shell/access.h"
#include "shell/asset_server.h"
#include "shell/bridge.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace hub::shell {
namespace {

// Brotli-encodes a body at quality 5 so the test table holds streams like the embedded assets. The
// buffer starts at the encoder's worst-case bound plus 16 spare bytes; the call overwrites size
// with the bytes actually written, and resize trims the rest.
std::string compress(const std::string& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// A hand-built asset table: blobs owns the bytes and files holds the entries that point into them,
// so blobs[i] must always pair with files[i].
struct Table {
  std::vector<std::string> blobs;
  std::vector<EmbeddedFile> files;
  Table() {
    add("/index.html", "<!doctype html><title>KAVRO Hub</title>");
    add("/assets/index-abc.css", "body{}");
    add("/assets/index-abc.js", "export{}");
    add("/assets/cover.jpg", "\xFF\xD8jpeg");
    add("/about.html", "about");
    add("/docs/index.html", "docs");
    // Stored raw rather than compressed, so decompressing it fails; path_resolution expects this
    // entry to be treated as missing.
    blobs.push_back("not brotli at all");
    files.push_back(
        EmbeddedFile{"/broken.css", reinterpret_cast<const unsigned char*>(blobs.back().data()), blobs.back().size()});
    // Pointers into blobs must stay valid: rebuild after all pushes.
    for (size_t i = 0; i < files.size(); ++i) {
      // Pointers are set only here, because a push that grows blobs can move each string's bytes
      // and leave earlier pointers dangling. The index pairing holds because add and the broken
      // entry each push exactly once into both vectors.
      files[i].data = reinterpret_cast<const unsigned char*>(blobs[i].data());
      files[i].size = blobs[i].size();
    }
  }
  // Leaves data null and size zero; the constructor's final loop fills them in.
  void add(std::string_view key, const std::string& body) {
    blobs.push_back(compress(body));
    files.push_back(EmbeddedFile{key, nullptr, 0});
  }
  // The third field is the script hash that headers_and_content_types expects to find inside the
  // page's policy.
  EmbeddedAssets assets() { return EmbeddedAssets{files, "", "'sha256-AAAA'", {}}; }
};

// Returns the first header whose name matches exactly, case included, or nullopt when there is
// none.
std::optional<std::string> header(const ServedFile& f, const std::string& name) {
  for (const auto& [k, v] : f.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// Checks which table key serve_page_file picks for each request path. A trailing slash is dropped,
// %2D decodes to '-', "/about" finds "/about.html" and "/docs" finds "/docs/index.html". Any path
// that resolves to nothing, including a bad escape like %FF, gets "/index.html".
TEST(PageFiles, path_resolution) {
  Table t;
  auto assets = t.assets();
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/library", "/index.html"},              // a view name gets the page
      {"/assets/index-abd.js", "/index.html"},  // a mistyped asset too
      {"/assets/index-abc.css", "/assets/index-abc.css"},
      {"/assets/index-abc.css/", "/assets/index-abc.css"},
      {"/assets/index%2Dabc.css", "/assets/index-abc.css"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/broken.css", "/index.html"},  // a stream that does not decompress counts as missing
      {"/%FF", "/index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(serve_page_file(assets, c.path).key, c.key) << c.path;
}

TEST(PageFiles, headers_and_content_types) {
  Table t;
  auto assets = t.assets();
  ServedFile html = serve_page_file(assets, "/");
  EXPECT_EQ(html.content_type, "text/html");
  EXPECT_EQ(html.body, "<!doctype html><title>KAVRO Hub</title>");
  // The policy goes only on the HTML answer. It must embed the table's hash in script-src and use
  // no nonce.
  auto policy = header(html, "Content-Security-Policy");
  ASSERT_TRUE(policy);
  EXPECT_EQ(*policy, page_policy("'sha256-AAAA'"));
  EXPECT_NE(policy->find("script-src 'self' 'sha256-AAAA';"), std::string::npos);
  EXPECT_EQ(policy->find("nonce"), std::string::npos);
  // EXPECT_EQ compares the optional with a string, so a missing header also fails this check.
  EXPECT_EQ(header(html, "Access-Control-Allow-Origin"), std::string(kPageOrigin));
  // The fallback answer for an unknown path is the page and carries the policy too.
  EXPECT_TRUE(header(serve_page_file(assets, "/nothing"), "Content-Security-Policy"));

  // Assets that are not HTML carry no policy header.
  ServedFile css = serve_page_file(assets, "/assets/index-abc.css");
  EXPECT_EQ(css.content_type, "text/css");
  EXPECT_FALSE(header(css, "Content-Security-Policy"));
  EXPECT_EQ(serve_page_file(assets, "/assets/index-abc.js").content_type, "text/javascript");
  EXPECT_EQ(serve_page_file(assets, "/assets/cover.jpg").content_type, "image/jpeg");
  // content_type_for works from the extension alone; neither path needs to be in the table.
  EXPECT_EQ(content_type_for("/a.png"), "image/png");
  EXPECT_EQ(content_type_for("/a.svg"), "image/svg+xml");
}

// Only the hub scheme with host exactly "localhost" and no port maps onto localhost:1420. The path
// defaults to "/", the query is kept, the fragment is dropped, and percent escapes pass through
// unchanged. Lookalike hosts, an explicit port, other hosts or schemes, and the empty string all
// give nullopt.
TEST(DevelopmentServer, page_requests_map_onto_the_server_and_nothing_else_does) {
  struct Case {
    const char* uri;
    std::optional<std::string> address;
  } cases[] = {
      {"hub://localhost/index.html", "http://localhost:1420/index.html"},
      {"hub://localhost/", "http://localhost:1420/"},
      {"hub://localhost", "http://localhost:1420/"},
      {"hub://localhost?x=1", "http://localhost:1420/?x=1"},
      {"hub://localhost/src/main.tsx?t=17&import", "http://localhost:1420/src/main.tsx?t=17&import"},
      {"hub://localhost/@fs/a%20b.js#frag", "http://localhost:1420/@fs/a%20b.js"},
      {"hub://localhost.example/x", std::nullopt},
      {"hub://localhost:1420/x", std::nullopt},
      {"hub://other/x", std::nullopt},
      {"http://localhost:1420/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(development_server_address(c.uri), c.address) << c.uri;
}

// Every relayed answer gets the origin header. An HTML type, even with a charset parameter, also
// gets the development policy verbatim.
TEST(DevelopmentServer, relayed_html_carries_the_development_policy_unchanged) {
  auto html = development_headers("text/html; charset=utf-8");
  EXPECT_EQ(html, (std::vector<std::pair<std::string, std::string>>{
                      {"Access-Control-Allow-Origin", std::string(kPageOrigin)},
                      {"Content-Security-Policy", std::string(config::kDevelopmentPolicy)}}));
  auto script = development_headers("text/javascript");
  EXPECT_EQ(
      script,
      (std::vector<std::pair<std::string, std::string>>{{"Access-Control-Allow-Origin", std::string(kPageOrigin)}}));
}

// Rebuilds the development policy from the release one by four text edits. The sizes tie it
// together: two insertions of " 'unsafe-inline'" add 32, the two localhost sources add 42, and
// dropping " form-action 'none';" removes 20, so 220 + 32 + 42 - 20 = 274.
TEST(Policies, the_development_policy_differs_in_three_points_only) {
  std::string release(config::kReleasePolicy), dev(config::kDevelopmentPolicy);
  EXPECT_EQ(release.size(), 220u);
  EXPECT_EQ(dev.size(), 274u);
  // Takes s by value and returns the edited copy. The EXPECT flags any fragment the release policy
  // no longer contains.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  std::string derived = replace(release, "script-src 'self';", "script-src 'self' 'unsafe-inline';");
  derived = replace(derived, "style-src 'self';", "style-src 'self' 'unsafe-inline';");
  derived =
      replace(derived, "http://ipc.localhost;", "http://ipc.localhost ws://localhost:1420 http://localhost:1420;");
  derived = replace(derived, " form-action 'none';", "");
  EXPECT_EQ(derived, dev);
}

// The per-plugin counts sum to 92 (8+4+5+22+8+1+12+4+28), so every allowed key belongs to one of
// these plugins. Each key has exactly one grant, limited to the "main" window.
TEST(AccessTable, grants_exactly_the_core_default_sets) {
  const AccessTable& table = access_table();
  EXPECT_EQ(table.allowed.size(), 92u);
  EXPECT_TRUE(table.denied.empty());
  std::map<std::string, int> per_plugin;
  for (const auto& [key, grants] : table.allowed) {
    // Skips the seven characters of "plugin:" and stops at '|', e.g. "plugin:window|close" counts
    // under "window".
    per_plugin[key.substr(7, key.find('|') - 7)]++;
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].window_labels, std::vector<std::string>{"main"});
  }
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"webview", 4},
                                                    {"window", 28}}));
}

// nullopt means the call is allowed. An unknown plugin gets "not found", while a known plugin's
// ungranted command gets the ACL refusal. A window other than "main", or a caller whose second
// field is false, is refused even an allowed command; this also applies to application commands
// like get_settings.
TEST(AccessTable, decisions) {
  const Caller main{"main", true}, other_window{"other", true}, remote{"main", false};
  struct Case {
    std::string command;
    Caller caller;
    std::optional<std::string> refusal;
  } cases[] = {
      {"plugin:event|listen", main, std::nullopt},
      {"plugin:event|unlisten", main, std::nullopt},
      {"plugin:app|version", main, std::nullopt},
      {"plugin:window|close", main, "Command plugin:window|close not allowed by ACL"},
      {"plugin:window|set_title", main, "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:webview|create_webview_window", main, "Command plugin:webview|create_webview_window not allowed by ACL"},
      {"plugin:app|app_hide", main, "Command plugin:app|app_hide not allowed by ACL"},
      {"plugin:dialog|open", main, "Command plugin:dialog|open not allowed by ACL"},
      {"plugin:opener|open_url", main, "Command plugin:opener|open_url not allowed by ACL"},
      {"plugin:updater|check", main, "Command plugin:updater|check not allowed by ACL"},
      {"plugin:nothing|x", main, "plugin nothing not found"},
      {"plugin:app|version", other_window, "Command plugin:app|version not allowed by ACL"},
      {"plugin:app|version", remote, "Command plugin:app|version not allowed by ACL"},
      {"get_settings", main, std::nullopt},
      {"ui_log", main, std::nullopt},
      {"get_settings", remote, "Command get_settings not allowed by ACL"},
  };
  for (const auto& c : cases) EXPECT_EQ(refuse_call(access_table(), c.command, c.caller), c.refusal) << c.command;
}

// Members initialize in declaration order and each one is built from earlier ones, so reordering
// them would pass unconstructed objects. The dispatcher's runner runs each job inline on the
// calling thread.
struct BridgeFixture {
  test::TempDir home;
  test::FakePlatform fake{home.path()};
  platform::Platform platform = fake.platform();
  AppContext context{platform};
  Dispatcher dispatcher{context, app::build_command_table(), [](std::function<void()> t) { t(); }};
  EventRegistry events;
  Bridge bridge{dispatcher, events};

  // Blocks until the bridge invokes the reply callback; a message the bridge never answers would
  // hang the test here.
  Answer call(const std::string& message, Caller caller = {"main", true}) {
    std::promise<Answer> answer;
    bridge.handle(message, caller, [&](Answer a) { answer.set_value(a); });
    return answer.get_future().get();
  }
};

TEST(Bridge, answers_shell_and_application_commands) {
  BridgeFixture f;
  struct Case {
    std::string message;
    bool ok;
    std::string json;
  } cases[] = {
      {R"({"cmd":"plugin:app|version","args":{}})", true, R"("0.1.11")"},
      {R"({"cmd":"no_such_command","args":{}})", false, R"("Command no_such_command not found")"},
      {R"({"cmd":"plugin:window|close","args":{}})", false, R"("Command plugin:window|close not allowed by ACL")"},
      {R"({"cmd":"ui_log","args":{"level":"boot","message":"hello"}})", true, "null"},
      {R"({"cmd":"ui_log","args":{"level":1,"message":"x"}})", false,
       R"("invalid args `level` for command `ui_log`: invalid type: integer `1`, expected a string")"},
      {R"(not json)", false, R"("invalid message from the page")"},
  };
  // ui_log writes "[ui/<level>] message" to stderr. Only the well-typed call prints, which is why
  // exactly one line is expected.
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    Answer a = f.call(c.message);
    EXPECT_EQ(a.ok, c.ok) << c.message;
    EXPECT_EQ(a.json, c.json) << c.message;
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ui/boot] hello\n");
}

// Each malformed message must get the same generic refusal, and the version call after it proves
// the bridge still answers. The cases are a number overflowing a double, bytes after a NUL, a
// leading byte-order mark, 300 levels of nesting, a repeated top-level key, and a missing cmd.
TEST(Bridge, refuses_a_message_it_cannot_read_and_answers_the_next) {
  using namespace std::string_literals;
  BridgeFixture f;
  const std::string unreadable = R"("invalid message from the page")";
  struct Case {
    std::string message;
    bool ok;
    std::string json;
  } cases[] = {
      {R"({"cmd":"get_settings","args":{"a":1e400}})", false, unreadable},
      {R"({"cmd":"get_settings","args":{}})" + "\0{}"s, false, unreadable},
      {"\xEF\xBB\xBF"
       R"({"cmd":"get_settings","args":{}})",
       false, unreadable},
      {R"({"cmd":"get_settings","args":)" + std::string(300, '[') + std::string(300, ']') + "}", false, unreadable},
      {R"({"cmd":"ui_log","cmd":"get_settings","args":{}})", false, unreadable},
      {R"({"cmd":"get_settings","args":{},"args":{}})", false, unreadable},
      {R"({"args":{}})", false, unreadable},
      // Arguments: a key the command reads may not come twice; any other key is skipped.
      {R"({"cmd":"ui_log","args":{"level":"boot","level":"error","message":"m"}})", false,
       R"("invalid args `level` for command `ui_log`: duplicate field `level`")"},
      {R"({"cmd":"ui_log","args":{"level":"boot","message":"m","x":1,"x":{"y":[1e300],"y":2}}})", true, "null"},
      {R"({"cmd":"plugin:event|listen","args":{"event":"e","handler":1,"handler":2}})", false,
       R"("invalid args `handler` for command `listen`: expected a callback id")"},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    Answer a = f.call(c.message);
    EXPECT_EQ(a.ok, c.ok) << c.message;
    EXPECT_EQ(a.json, c.json) << c.message;
    // Run after every case so that a bridge left stuck by the bad message shows up at once.
    EXPECT_EQ(f.call(R"({"cmd":"plugin:app|version","args":{}})").json, R"("0.1.11")");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ui/boot] m\n");
}

// Each listen returns a distinct id as JSON. Unlisten with the first id must remove handler 7 and
// leave 9, and a listen without an event name must fail.
TEST(Bridge, event_subscriptions) {
  BridgeFixture f;
  Answer first = f.call(
      R"({"cmd":"plugin:event|listen","args":{"event":"download://progress","target":{"kind":"Any"},"handler":7}})");
  Answer second = f.call(
      R"({"cmd":"plugin:event|listen","args":{"event":"download://progress","target":{"kind":"Any"},"handler":9}})");
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_NE(first.json, second.json);
  EXPECT_EQ(f.events.listeners("download://progress").size(), 2u);
  Answer off =
      f.call(R"({"cmd":"plugin:event|unlisten","args":{"event":"download://progress","eventId":)" + first.json + "}}");
  EXPECT_TRUE(off.ok);
  auto left = f.events.listeners("download://progress");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].handler, 9u);
  EXPECT_FALSE(f.call(R"({"cmd":"plugin:event|listen","args":{"handler":1}})").ok);
  // The script checks for window.__HUB_BRIDGE__ first, so a page without the bridge does not
  // throw. The event name, id and payload are wrapped into one object.
  EXPECT_EQ(
      event_delivery_script(9, "download://progress", 2, R"({"received":1})"),
      R"(window.__HUB_BRIDGE__&&window.__HUB_BRIDGE__.runCallback(9,{"event":"download://progress","id":2,"payload":{"received":1}});)");
  // reply_text nests the answer's JSON unchanged under "value" beside the ok flag.
  EXPECT_EQ(reply_text(Answer{false, R"({"kind":"server","message":"m"})"}),
            R"({"ok":false,"value":{"kind":"server","message":"m"}})");
}

// push returns true only for the first event since the last take, so the caller schedules one
// delivery per batch. take joins the waiting scripts in order, each in its own try/catch so one
// failure cannot stop the rest, and returns "" when nothing waits.
TEST(EventQueue, delivers_everything_waiting_in_one_script_in_order) {
  EventQueue queue;
  EXPECT_EQ(queue.take(), "");
  EXPECT_TRUE(queue.push("a(1);"));   // the first event asks for a delivery
  EXPECT_FALSE(queue.push("a(2);"));  // later ones ride along with it
  EXPECT_FALSE(queue.push("b(3);"));
  EXPECT_EQ(queue.take(), "try{a(1);}catch(_){}try{a(2);}catch(_){}try{b(3);}catch(_){}");
  EXPECT_EQ(queue.take(), "");
  EXPECT_TRUE(queue.push("a(4);"));  // after a delivery the next event asks again
  EXPECT_EQ(queue.take(), "try{a(4);}catch(_){}");
}

// Four threads push 500 events each while the main thread takes 1000 times, racing them. The take
// after join collects whatever is left.
TEST(EventQueue, loses_no_event_pushed_from_many_threads) {
  EventQueue queue;
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::atomic<int> deliveries_asked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (queue.push(fmt::format("e({},{});", t, i))) ++deliveries_asked;
      }
    });
  }
  // Taken while the threads still push, as the main loop does.
  std::string delivered;
  for (int i = 0; i < 1000; ++i) delivered += queue.take();
  for (auto& thread : threads) thread.join();
  delivered += queue.take();
  // At least one push must have found the queue empty and asked for a delivery.
  EXPECT_GE(deliveries_asked.load(), 1);
  // Every event once, and each thread's events in the order it sent them.
  for (int t = 0; t < kThreads; ++t) {
    size_t at = 0;
    // Positions must not decrease, which proves each thread's events came out in the order it
    // pushed them.
    for (int i = 0; i < kEach; ++i) {
      size_t found = delivered.find(fmt::format("e({},{});", t, i));
      ASSERT_NE(found, std::string::npos) << t << " " << i;
      EXPECT_GE(found, at);
      at = found;
    }
  }
  size_t events = 0;
  // Counting the "try{" wrappers catches duplicates: exactly 4 × 500 = 2000 events must appear.
  for (size_t at = delivered.find("try{"); at != std::string::npos; at = delivered.find("try{", at + 1)) ++events;
  EXPECT_EQ(events, static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace hub::shell
