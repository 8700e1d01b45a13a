#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

#include "settings/settings.h"
#include "staging/staging.h"
#include "support/atomic_file.h"
#include "support/fake_platform.h"
#include "support/file_flags.h"
#include "support/files.h"
#include "support/json.h"
#include "support/processes.h"
#include "support/refused_data_folders.h"
#include "support/temp_dir.h"

namespace hub::settings {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 4242;  // the user who runs the Hub, with a group of the same number
constexpr uid_t kOther = test::kUnprivileged;

std::string slurp(const fs::path& path) {
  return *support::read_file(path);
}

void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// What load answers, or a value no test expects when it fails.
Settings stored(const platform::Environment& env) {
  auto loaded = load(env);
  EXPECT_TRUE(loaded) << loaded.error().message();
  return loaded.value_or(Settings{Theme::dark, "/load", "/failed", {}});
}

struct Home {
  test::TempDir dir;
  test::FakeEnvironment env;
  Home() { env.set("HOME", dir.path().string()); }
  fs::path data() const { return dir.path() / "Library/Application Support/com.kavrolabs.hub"; }
  fs::path settings_file() const { return data() / "settings.json"; }
  fs::path shared() const { return dir.path() / "Library/Application Support/KAVRO Labs"; }
  fs::path locations_file() const { return shared() / "locations.json"; }
};

TEST(SettingsRead, unreadable_texts_give_none) {
  const std::string_view cases[] = {
      "",
      "not json",
      R"({"theme":"dark","theme":"light"})",
      R"({"theme":"Light","content_dir":"/c"})",
      R"({"download_dir":5})",
      R"({"plugin_dir":true})",
      R"({"theme":null})",
      R"({"theme":3})",
      R"({"theme":{"light":1}})",
      R"({"theme":"dark"} x)",
      R"({"theme":"dark"}{})",
      "\xEF\xBB\xBF{}",
      "{\"content_dir\":\"/c\xff\"}",
      R"("dark")",
      R"(["dark",null,null,null,null])",
      R"([null])",
      R"({"theme":"light","download_dir":null,"x":1e400})",
      R"({"plugin_dir":"/p","plugin_dir":"/p"})",
      R"({"theme":{"dark":null,"dark":null}})",
      std::string_view("{\"theme\":\"dark\"}\0{}", 19),  // a zero byte, then more text
  };
  for (auto text : cases) EXPECT_EQ(parse(text), std::nullopt) << text;
}

TEST(SettingsRead, readable_texts) {
  struct Case {
    std::string_view text;
    Settings expected;
  } cases[] = {
      {"{}", {}},
      {" \t\r\n{\"theme\":\"light\"} \r\n\t", {Theme::light, {}, {}, {}}},
      {R"({"theme":"light","plugin_dir":null,"extra":[[1,{"y":2}],"z"]})", {Theme::light, {}, {}, {}}},
      {R"({"content_dir":"/c","download_dir":"/d","plugin_dir":"/p"})", {Theme::system, "/d", "/p", "/c"}},
      {R"({"theme":{"dark":null}})", {Theme::dark, {}, {}, {}}},
      {R"([])", {}},
      {R"(["dark","/d"])", {Theme::dark, "/d", {}, {}}},
      {R"(["light",null,"/p","/c"])", {Theme::light, {}, "/p", "/c"}},
      {R"({"content_dir":"/Ünïcödé/Content"})", {Theme::system, {}, {}, "/Ünïcödé/Content"}},
      {R"({"theme":"light","x":{"a":1,"a":2},"x":3,"y":[{"b":1,"b":2}]})", {Theme::light, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(SettingsWrite, exact_bytes_in_key_order_without_final_line_break) {
  EXPECT_EQ(serialise(Settings{Theme::dark, {}, {}, "/Volumes/Audio/Content"}),
            "{\n"
            "  \"theme\": \"dark\",\n"
            "  \"download_dir\": null,\n"
            "  \"plugin_dir\": null,\n"
            "  \"content_dir\": \"/Volumes/Audio/Content\"\n"
            "}");
  // Quotes, backslashes and control characters are escaped; other characters stay UTF-8.
  EXPECT_EQ(serialise(Settings{Theme::system, "/a\"b\\c\nd", "/é", {}}),
            "{\n"
            "  \"theme\": \"system\",\n"
            "  \"download_dir\": \"/a\\\"b\\\\c\\nd\",\n"
            "  \"plugin_dir\": \"/é\",\n"
            "  \"content_dir\": null\n"
            "}");
  Settings round{Theme::light, "/d", {}, "/c"};
  EXPECT_EQ(parse(serialise(round)), round);
}

TEST(LocationsWrite, exact_bytes_and_lossy_paths) {
  EXPECT_EQ(
      locations_text("/Users/a/Library/Application Support/KAVRO Labs/Content", "/Users/a/Library/Audio/Plug-Ins/VST3"),
      "{\n"
      "  \"content_dir\": \"/Users/a/Library/Application Support/KAVRO Labs/Content\",\n"
      "  \"plugin_dir\": \"/Users/a/Library/Audio/Plug-Ins/VST3\",\n"
      "  \"v\": 1\n"
      "}");
  EXPECT_EQ(locations_text("/bad\xff", "/p"),
            "{\n  \"content_dir\": \"/bad\xEF\xBF\xBD\",\n  \"plugin_dir\": \"/p\",\n  \"v\": 1\n}");
}

TEST(Settings, defaults_without_a_file_create_the_data_folder_only) {
  Home h;
  auto r = resolved(h.env);
  ASSERT_TRUE(r) << r.error().message();
  const std::string home = h.dir.path().string();
  EXPECT_EQ(*r, (ResolvedSettings{Theme::system, home + "/Library/Caches/com.kavrolabs.hub/staging",
                                  home + "/Library/Audio/Plug-Ins/VST3",
                                  home + "/Library/Application Support/KAVRO Labs/Content", true}));
  EXPECT_TRUE(fs::is_directory(h.data()));
  EXPECT_FALSE(fs::exists(h.settings_file()));
  // No getter creates the folder it returns.
  EXPECT_FALSE(fs::exists(r->download_dir));
  EXPECT_FALSE(fs::exists(r->content_dir));
  EXPECT_EQ(*data_dir(h.env), h.data());
  EXPECT_EQ(*cache_dir(h.env), h.dir.path() / "Library/Caches/com.kavrolabs.hub");
}

TEST(Settings, chosen_folders_are_returned_as_stored) {
  Home h;
  put(h.settings_file(), R"({"theme":"dark","download_dir":"/d","plugin_dir":"relative/p","content_dir":"~/c"})");
  EXPECT_EQ(*download_dir(h.env), "/d");
  EXPECT_EQ(*plugin_dir(h.env), "relative/p");
  EXPECT_EQ(*content_dir(h.env), "~/c");
  auto r = resolved(h.env);
  ASSERT_TRUE(r);
  EXPECT_EQ(
      json::dump_compact(to_json(*r)),
      R"({"theme":"dark","download_dir":"/d","plugin_dir":"relative/p","content_dir":"~/c","locations_are_default":false})");
}

TEST(Settings, one_chosen_folder_equal_to_its_default_still_counts_as_chosen) {
  Home h;
  const std::string vst3 = (h.dir.path() / "Library/Audio/Plug-Ins/VST3").string();
  ASSERT_TRUE(save(h.env, Settings{Theme::system, {}, vst3, {}}));
  EXPECT_FALSE(resolved(h.env)->locations_are_default);
}

TEST(Settings, an_unreadable_file_discards_every_value) {
  Home h;
  put(h.settings_file(), R"({"theme":"Light","content_dir":"/chosen"})");
  EXPECT_EQ(stored(h.env), Settings{});
  EXPECT_EQ(*content_dir(h.env), h.dir.path() / "Library/Application Support/KAVRO Labs/Content");
}

TEST(Settings, save_drops_foreign_keys_and_leaves_no_temporary_file) {
  Home h;
  put(h.settings_file(), R"({"theme":"light","plugin_dir":null,"extra":[[1]]})");
  Settings s = stored(h.env);
  EXPECT_EQ(s.theme, Theme::light);
  ASSERT_TRUE(save(h.env, s));
  EXPECT_EQ(
      slurp(h.settings_file()),
      "{\n  \"theme\": \"light\",\n  \"download_dir\": null,\n  \"plugin_dir\": null,\n  \"content_dir\": null\n}");
  EXPECT_FALSE(fs::exists(support::temporary_name_for(h.settings_file())));
}

TEST(Settings, a_new_file_gets_0666_before_the_umask) {
  Home h;
  const mode_t old = ::umask(0);
  auto saved = save(h.env, Settings{});
  ::umask(old);
  ASSERT_TRUE(saved);
  EXPECT_EQ(mode_of(h.settings_file()), 0666u);
}

TEST(Settings, failed_rename_keeps_the_old_file_and_removes_the_temporary_one) {
  Home h;
  const std::string before = serialise(Settings{Theme::light, {}, {}, "/c"});
  put(h.settings_file(), before);
  // A file that cannot be renamed over, while its folder stays writable.
  if (!test::set_immutable(h.settings_file(), true)) GTEST_SKIP() << "this file system has no immutable files";
  auto saved = save(h.env, Settings{Theme::dark, {}, {}, {}});
  test::set_immutable(h.settings_file(), false);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ErrorKind::internal);
  EXPECT_EQ(saved.error().message().rfind("Something went wrong: could not save your preferences: ", 0), 0u)
      << saved.error().message();
  EXPECT_EQ(slurp(h.settings_file()), before);
  EXPECT_FALSE(fs::exists(support::temporary_name_for(h.settings_file())));
}

TEST(Settings, home_unset_or_empty) {
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Home h;
    h.env.set("HOME", value);
    EXPECT_EQ(stored(h.env), Settings{});
    EXPECT_EQ(plugin_dir(h.env).error().message(), "Something went wrong: no home directory");
    EXPECT_EQ(content_dir(h.env).error().message(), "Something went wrong: no home directory");
    EXPECT_EQ(download_dir(h.env).error().message(), "Something went wrong: no cache directory: no home directory");
    EXPECT_EQ(settings_path(h.env).error().message(),
              "Something went wrong: no application data directory: no home directory");
    EXPECT_EQ(save(h.env, Settings{}).error().message(),
              "Something went wrong: no application data directory: no home directory");
    EXPECT_EQ(publish_locations(h.env).error().message(), "Something went wrong: no home directory");
    EXPECT_TRUE(fs::is_empty(h.dir.path()));
  }
}

TEST(Settings, the_data_and_cache_folders_fall_back_to_the_user_database) {
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Home h;
    test::TempDir database_home;
    h.env.set("HOME", value);
    h.env.set_user_database_home(database_home.path().string());
    ASSERT_TRUE(save(h.env, Settings{Theme::dark, {}, {}, {}}));
    EXPECT_EQ(stored(h.env).theme, Theme::dark);
    EXPECT_TRUE(fs::exists(database_home.path() / "Library/Application Support/com.kavrolabs.hub/settings.json"));
    EXPECT_EQ(*download_dir(h.env), database_home.path() / "Library/Caches/com.kavrolabs.hub/staging");
    // The default plug-in and content folders and the shared folder come from HOME alone.
    EXPECT_EQ(plugin_dir(h.env).error().message(), "Something went wrong: no home directory");
    EXPECT_EQ(content_dir(h.env).error().message(), "Something went wrong: no home directory");
    EXPECT_EQ(publish_locations(h.env).error().message(), "Something went wrong: no home directory");
    EXPECT_TRUE(fs::is_empty(h.dir.path()));
  }
  // HOME, when set, wins over the user database.
  Home h;
  test::TempDir database_home;
  h.env.set_user_database_home(database_home.path().string());
  EXPECT_EQ(*data_dir(h.env), h.data());
  EXPECT_EQ(*cache_dir(h.env), h.dir.path() / "Library/Caches/com.kavrolabs.hub");
  EXPECT_TRUE(fs::is_empty(database_home.path()));
}

TEST(Settings, data_folder_that_cannot_be_created) {
  Home h;
  put(h.dir.path() / "Library", "a file where a folder belongs");
  auto path = settings_path(h.env);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message().rfind("Something went wrong: could not create " + h.data().string() + ": ", 0), 0u)
      << path.error().message();
  EXPECT_EQ(stored(h.env), Settings{});
}

// A data folder that other accounts can change, or that is another account's, may hold anything
// they put there: its settings are not the user's, and neither are they absent. Every reader says
// why instead of answering the defaults, so nothing is published over the folders the user chose
// and no download goes to a folder the user never chose; nothing is changed or made.
TEST(Settings, a_data_folder_that_cannot_be_trusted_is_never_read_as_no_settings) {
  for (const auto& layout : test::refused_data_folders()) {
    SCOPED_TRACE(layout.label);
    Home h;
    const fs::path chosen = h.dir / "MyDownloads";
    const std::string settings_text = serialise(Settings{Theme::dark, chosen.string(), {}, "/MyContent"});
    put(h.settings_file(), settings_text);
    put(h.locations_file(), "as published before");
    ASSERT_EQ(::chown(h.data().c_str(), layout.owner, layout.owner), 0);
    ASSERT_EQ(::chmod(h.data().c_str(), layout.mode), 0);
    const HubError refused = HubError::make(ErrorKind::untrusted, h.data().string() + layout.said);

    EXPECT_EQ(load(h.env), fail(refused));
    using Getter = Result<fs::path> (*)(const platform::Environment&);
    for (Getter getter : std::initializer_list<Getter>{download_dir, plugin_dir, content_dir}) {
      EXPECT_EQ(getter(h.env), fail(refused));
    }
    EXPECT_EQ(resolved(h.env).error(), refused);
    EXPECT_EQ(publish_locations(h.env), fail(refused));
    EXPECT_EQ(staging::open_staging(h.env, "download").error(), refused);
    EXPECT_EQ(save(h.env, Settings{}), fail(refused));

    EXPECT_EQ(slurp(h.settings_file()), settings_text);
    EXPECT_EQ(slurp(h.locations_file()), "as published before");
    EXPECT_EQ(test::names_in(h.data()), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(test::names_in(h.shared()), std::vector<std::string>{"locations.json"});
    EXPECT_FALSE(fs::exists(chosen));
    EXPECT_FALSE(fs::exists(h.dir / "Library/Caches"));
  }
}

// A data folder that is a link of the user's to a folder that does not exist (a drive that is not
// attached): the settings behind it are out of reach, not absent. The answer names the link and
// where it points, whole, and how to go on; nothing is made at either end.
TEST(Settings, a_data_folder_that_is_a_link_to_nowhere_is_named_with_the_way_on) {
  struct Case {
    const char* label;
    std::string link;   // as the link holds it
    std::string shown;  // below the home folder
  } cases[] = {
      {"absolute", "", "Volumes/Gone/Hub"},
      {"relative", "../../Volumes/Gone/Hub", "Volumes/Gone/Hub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Home h;
    const fs::path target = h.dir / c.shown;
    fs::create_directories(h.data().parent_path());
    fs::create_symlink(c.link.empty() ? target : fs::path(c.link), h.data());
    const HubError nowhere = HubError::internal(
        h.data().string() + " is a link to " + target.string() +
        ", which does not exist, so the Hub cannot reach the settings and records it keeps there. Nothing was "
        "changed. To go on, remove the link or make the folder it points to.");

    EXPECT_EQ(load(h.env), fail(nowhere));
    EXPECT_EQ(content_dir(h.env), fail(nowhere));
    EXPECT_EQ(open_data_dir(h.env, trust::MissingFolders::create).error(), nowhere);
    EXPECT_EQ(save(h.env, Settings{}), fail(nowhere));
    EXPECT_EQ(publish_locations(h.env), fail(nowhere));
    EXPECT_FALSE(fs::exists(h.dir / "Volumes"));
    EXPECT_FALSE(fs::exists(h.shared()));
  }
}

// What every reader of the settings answers, one line each, as the user who runs the Hub: the
// stored choices, the three folders, the resolved settings, the publication of locations.json, a
// theme change (as Preferences make it) and the choices read after it.
std::string every_reader(const platform::Environment& env) {
  auto shown = [](const auto& result, const auto& show) -> std::string {
    if (!result) return fmt::format("{}: {}", kind_name(result.error().kind()), result.error().message());
    return show(*result);
  };
  auto settings = [](const Settings& s) {
    return fmt::format("{} {} {} {}", theme_name(s.theme), s.download_dir.value_or("-"), s.plugin_dir.value_or("-"),
                       s.content_dir.value_or("-"));
  };
  auto path = [](const fs::path& p) { return p.string(); };
  std::vector<std::string> lines = {
      shown(load(env), settings),
      shown(download_dir(env), path),
      shown(plugin_dir(env), path),
      shown(content_dir(env), path),
      shown(resolved(env), [](const ResolvedSettings& r) { return json::dump_compact(to_json(r)); }),
      shown(publish_locations(env).transform([] { return std::string("published"); }),
            [](const std::string& done) { return done; }),
      shown(update(env, [](Settings& s) { s.theme = Theme::light; }), settings),
      shown(load(env), settings),
  };
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Whatever stands at settings.json, or in the data folder's place, the settings are either read
// whole or are unknown; they are never taken for "no settings". A link of the user's to a file of
// the user's is read, and a theme change keeps every choice: it writes the file the link leads to,
// and the link stays. Anything else (another account's file or root's, a folder, a pipe, a link to
// any of those, to another link or to nothing, a data folder that cannot be opened) makes every
// reader say what stands there and how to go on, and nothing changes: nothing is published over
// the chosen folders and no download goes to the default folder. Only a file that is not of the
// read form counts as no settings. Asked as a user, since root opens anything.
TEST(Settings, settings_that_are_there_are_read_or_refused_never_taken_for_none) {
  struct Case {
    const char* label;
    // Plants the entry, given the home folder, the data folder and the user's file elsewhere that
    // holds the chosen folders; runs as root, before the home is handed to the user.
    std::function<void(const fs::path& home, const fs::path& data, const fs::path& mine)> plant;
    ErrorKind kind;  // of the refusal, when there is one
    // What stands at settings.json (or the data folder), after its path, to end the sentence; empty
    // when the settings are read.
    std::string what;
    std::string way_on;
    bool read_as_chosen = false;  // read: the choices of the user's file, else the defaults
    bool roots_settings = false;  // settings.json stays root's, as the case made it
  };
  const auto settings_name = [](const fs::path& data) { return data / "settings.json"; };
  const auto owned_by = [](const fs::path& at, uid_t owner) { ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0); };
  const auto link = [=](const fs::path& to) {
    return [=](const fs::path&, const fs::path& data, const fs::path&) { fs::create_symlink(to, settings_name(data)); };
  };
  const std::string start_again = "to start again from the default settings";
  const std::string remove_link = "remove the link " + start_again;
  const std::string root_s = "belongs to root (a run of the Hub as an administrator may have left it)";
  test::TempDir top;  // the paths below, made the same for every case
  const fs::path home = top / "home";
  const fs::path data = home / "Library/Application Support/com.kavrolabs.hub";
  const fs::path mine = home / "Dotfiles/hub-settings.json";
  const fs::path theirs = home / "Theirs/settings.json";
  const fs::path shared = home / "Shared";
  const fs::path locked = home / "Locked";
  const std::string is_link_to = "is a link to ";
  const Case cases[] = {
      {"the user's link to the user's file elsewhere", link(mine), {}, "", "", true},
      {"the user's relative link", link("../../../Dotfiles/hub-settings.json"), {}, "", "", true},
      {"a file that is not of the read form",
       [&](const fs::path&, const fs::path& data, const fs::path&) { test::write_text(settings_name(data), "{x"); },
       {},
       "",
       "",
       false},
      {"another account's file",
       [&](const fs::path&, const fs::path& data, const fs::path& mine) {
         fs::copy_file(mine, settings_name(data));
         owned_by(settings_name(data), kOther);
       },
       ErrorKind::untrusted, "is a file that belongs to another account",
       "ask an administrator of this computer to give it to you, or move it out of that folder " + start_again},
      {"root's file, left by a run under sudo",
       [&](const fs::path&, const fs::path& data, const fs::path& mine) { fs::copy_file(mine, settings_name(data)); },
       ErrorKind::untrusted, "is a file that " + root_s,
       "ask an administrator of this computer to give it to you, or move it out of that folder " + start_again, false,
       true},
      {"a folder",
       [&](const fs::path&, const fs::path& data, const fs::path&) { fs::create_directory(settings_name(data)); },
       ErrorKind::internal, "is a folder", "move it out of that folder " + start_again},
      {"a pipe",
       [&](const fs::path&, const fs::path& data, const fs::path&) {
         ASSERT_EQ(::mkfifo(settings_name(data).c_str(), 0600), 0);
       },
       ErrorKind::internal, "is a pipe", "move it out of that folder " + start_again},
      {"a link to another account's file", link(theirs), ErrorKind::untrusted,
       is_link_to + theirs.string() + ", which is a file that belongs to another account",
       "ask an administrator of this computer to give it to you, or " + remove_link},
      {"a link to root's file",
       [&](const fs::path& home, const fs::path& data, const fs::path& mine) {
         fs::copy_file(mine, home / "Dotfiles/root.json");
         owned_by(home / "Dotfiles/root.json", 0);
         fs::create_symlink(home / "Dotfiles/root.json", settings_name(data));
       },
       ErrorKind::untrusted, is_link_to + (home / "Dotfiles/root.json").string() + ", which is a file that " + root_s,
       "ask an administrator of this computer to give it to you, or " + remove_link},
      {"a link to a folder", link(home / "Dotfiles"), ErrorKind::internal,
       is_link_to + (home / "Dotfiles").string() + ", which is a folder", remove_link},
      {"a link to a pipe",
       [&](const fs::path& home, const fs::path& data, const fs::path&) {
         ASSERT_EQ(::mkfifo((home / "Dotfiles/pipe").c_str(), 0600), 0);
         fs::create_symlink(home / "Dotfiles/pipe", settings_name(data));
       },
       ErrorKind::internal, is_link_to + (home / "Dotfiles/pipe").string() + ", which is a pipe", remove_link},
      {"a link to nothing", link(home / "Volumes/Gone/hub-settings.json"), ErrorKind::internal,
       is_link_to + (home / "Volumes/Gone/hub-settings.json").string() + ", which does not exist",
       "put the file back where the link points (attach the drive it is on), or " + remove_link},
      {"a link to a file that is not there, in a folder that is", link(home / "Dotfiles/gone.json"),
       ErrorKind::internal, is_link_to + (home / "Dotfiles/gone.json").string() + ", which does not exist",
       "put the file back where the link points (attach the drive it is on), or " + remove_link},
      {"a link to a link of the user's to the user's file",
       [&](const fs::path& home, const fs::path& data, const fs::path& mine) {
         fs::create_symlink(mine, home / "Dotfiles/via.json");
         fs::create_symlink(home / "Dotfiles/via.json", settings_name(data));
       },
       ErrorKind::internal, is_link_to + (home / "Dotfiles/via.json").string() + ", which is a link", remove_link},
      {"root's link to the user's file",
       [&](const fs::path&, const fs::path& data, const fs::path& mine) {
         fs::create_symlink(mine, settings_name(data));
       },
       ErrorKind::untrusted, "is a link that " + root_s, remove_link, false, true},
      {"a link into a folder that other accounts can change",
       [&](const fs::path&, const fs::path& data, const fs::path& mine) {
         fs::copy_file(mine, shared / "settings.json");
         fs::create_symlink(shared / "settings.json", settings_name(data));
         ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
       },
       ErrorKind::untrusted, "", ""},
      {"a link into a folder that cannot be entered",
       [&](const fs::path&, const fs::path& data, const fs::path& mine) {
         fs::copy_file(mine, locked / "settings.json");
         fs::create_symlink(locked / "settings.json", settings_name(data));
         ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
       },
       ErrorKind::internal,
       is_link_to + (locked / "settings.json").string() + ", which is out of reach (" + locked.string() +
           ": Permission denied)",
       "give yourself access to that folder again, or " + remove_link},
      {"the user's file that the user cannot read",
       [&](const fs::path&, const fs::path& data, const fs::path& mine) {
         fs::copy_file(mine, settings_name(data));
         ASSERT_EQ(::chmod(settings_name(data).c_str(), 0), 0);
       },
       ErrorKind::internal, "is a file that cannot be read (Permission denied)",
       "give yourself read and write access to it, or move it out of that folder " + start_again},
      {"a data folder that cannot be opened",
       [&](const fs::path&, const fs::path& data, const fs::path& mine) {
         fs::copy_file(mine, settings_name(data));
         ASSERT_EQ(::chmod(data.c_str(), 0), 0);
       },
       ErrorKind::internal, "", ""},
      {"a data folder that is a link into a folder that cannot be entered",
       [&](const fs::path&, const fs::path& data, const fs::path& mine) {
         fs::create_directory(locked / "Hub");
         fs::copy_file(mine, settings_name(locked / "Hub"));
         fs::remove_all(data);
         fs::create_directory_symlink(locked / "Hub", data);
         ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
       },
       ErrorKind::internal, "", ""},
  };
  const Settings chosen{Theme::dark, (home / "Chosen Downloads").string(), (home / "Chosen Plug-Ins").string(),
                        (home / "Chosen Content").string()};
  const std::string chosen_text = serialise(chosen);
  const std::string s = settings_name(data).string();
  // The sentence that a data folder that cannot be opened gets, after its own words.
  const std::string data_out_of_reach =
      ", so the Hub cannot reach the settings and records it keeps there. Nothing was changed. To go on, give "
      "yourself read and write access to that folder again.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(home);
    test::write_text(mine, chosen_text);
    test::write_text(theirs, chosen_text);
    test::write_text(data / "kept", "");
    fs::remove(data / "kept");
    test::write_text(home / "Library/Application Support/KAVRO Labs/locations.json", "as published before");
    fs::create_directories(shared);
    fs::create_directories(locked);
    ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
    ASSERT_TRUE(test::chown_tree(home, kUser, kUser));
    owned_by(theirs, kOther);
    c.plant(home, data, mine);
    // What the case made as root is the user's, but where it means it to be root's.
    for (const fs::path& made : {settings_name(data), home / "Dotfiles/pipe", shared / "settings.json",
                                 locked / "settings.json", locked / "Hub", settings_name(locked / "Hub"), data}) {
      struct stat st {};
      if (made == settings_name(data) && c.roots_settings) continue;
      if (::lstat(made.c_str(), &st) == 0 && st.st_uid == 0) owned_by(made, kUser);
    }
    const auto before = test::files_in(home);
    test::FakeEnvironment env;
    env.set("HOME", home.string());

    const std::string said = test::answer_as_user(kUser, [&] { return every_reader(env); });

    std::string refusal;
    if (std::string_view(c.label) == "a link into a folder that other accounts can change") {
      refusal = shared.string() +
                " can be changed by other accounts on this computer, so the Hub does not read your settings through "
                "it. Nothing was changed. To go on, take away the other accounts' write permission on that folder, or "
                "remove the link at " +
                s + " " + start_again + ".";
    } else if (std::string_view(c.label) == "a data folder that cannot be opened") {
      refusal = data.string() + " cannot be opened (Permission denied)" + data_out_of_reach;
    } else if (std::string_view(c.label) == "a data folder that is a link into a folder that cannot be entered") {
      refusal = data.string() + ", a link to " + (locked / "Hub").string() + ", cannot be opened (" + locked.string() +
                ": Permission denied)" + data_out_of_reach;
    } else if (!c.what.empty()) {
      refusal = s + " " + c.what + ", so the Hub cannot read the settings you chose. Nothing was changed. To go on, " +
                c.way_on + ".";
    }
    if (!refusal.empty()) {
      std::string every;
      for (int line = 0; line < 8; ++line) every += fmt::format("{}: {}\n", kind_name(c.kind), refusal);
      EXPECT_EQ(said, every);
      EXPECT_EQ(test::files_in(home), before) << "nothing changed";
      continue;
    }
    const Settings read = c.read_as_chosen ? chosen : Settings{};
    auto folder = [&](const std::optional<std::string>& value, const fs::path& otherwise) {
      return value ? fs::path(*value) : otherwise;
    };
    const fs::path downloads = folder(read.download_dir, home / "Library/Caches/com.kavrolabs.hub/staging");
    const fs::path plugins = folder(read.plugin_dir, home / "Library/Audio/Plug-Ins/VST3");
    const fs::path content = folder(read.content_dir, home / "Library/Application Support/KAVRO Labs/Content");
    Settings changed = read;
    changed.theme = Theme::light;
    auto line = [](const Settings& s) {
      return fmt::format("{} {} {} {}\n", theme_name(s.theme), s.download_dir.value_or("-"), s.plugin_dir.value_or("-"),
                         s.content_dir.value_or("-"));
    };
    EXPECT_EQ(said, line(read) + downloads.string() + "\n" + plugins.string() + "\n" + content.string() + "\n" +
                        json::dump_compact(to_json(ResolvedSettings{read.theme, downloads.string(), plugins.string(),
                                                                    content.string(), !c.read_as_chosen})) +
                        "\npublished\n" + line(changed) + line(changed));
    EXPECT_EQ(test::read_text(home / "Library/Application Support/KAVRO Labs/locations.json"),
              locations_text(content, plugins));
    // The change is in the file that was read: the one the user's link leads to, where the link
    // stays as it was, else settings.json itself, a file of the user's. Nothing else is changed
    // or left behind.
    auto after = before;
    after[(c.read_as_chosen ? mine : settings_name(data)).lexically_relative(home).string()] = serialise(changed);
    after["Library/Application Support/KAVRO Labs/locations.json"] = locations_text(content, plugins);
    EXPECT_EQ(test::files_in(home), after);
    struct stat st {};
    ASSERT_EQ(::stat(s.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
  }
  ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
}

// Saves through the user's link, wherever the link and its file lie: each change (the theme, then
// a folder) lands in the file the link leads to, which keeps the permissions the user gave it, and
// the link stays. Where the data folder is itself a link, a relative link in it leads on from the
// folder the data folder leads to, as the system follows it: a file at the path that the data
// folder's own path would give is neither read nor written.
TEST(Settings, a_save_through_the_users_link_changes_the_file_it_leads_to) {
  struct Case {
    const char* label;
    // Makes the layout in the home folder; answers the file the link leads to.
    std::function<fs::path(const fs::path& home, const fs::path& data)> plant;
  };
  const auto settings_at = [](const fs::path& data) { return data / "settings.json"; };
  const Case cases[] = {
      {"an absolute link",
       [&](const fs::path& home, const fs::path& data) {
         fs::create_symlink(home / "Dotfiles/hub-settings.json", settings_at(data));
         return home / "Dotfiles/hub-settings.json";
       }},
      {"a relative link",
       [&](const fs::path& home, const fs::path& data) {
         fs::create_symlink("../../../Dotfiles/hub-settings.json", settings_at(data));
         return home / "Dotfiles/hub-settings.json";
       }},
      {"a link into a folder that is reached through a link of the user's",
       [&](const fs::path& home, const fs::path& data) {
         fs::create_directories(home / "src");
         fs::rename(home / "Dotfiles", home / "src/dotfiles");
         fs::create_directory_symlink(home / "src/dotfiles", home / "Dotfiles");
         fs::create_symlink(home / "Dotfiles/hub-settings.json", settings_at(data));
         return home / "src/dotfiles/hub-settings.json";
       }},
      {"a relative link in a data folder that is itself a link",
       [&](const fs::path& home, const fs::path& data) {
         fs::create_directory(home / "Dotfiles/hub");
         fs::remove(data);
         fs::create_directory_symlink(home / "Dotfiles/hub", data);
         fs::create_symlink("../hub-settings.json", settings_at(data));
         test::write_text(data.parent_path() / "hub-settings.json", "a file of another program's");
         return home / "Dotfiles/hub-settings.json";
       }},
  };
  const Settings chosen{Theme::dark, "/Chosen Downloads", {}, "/Chosen Content"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Home h;
    const fs::path home = h.dir.path();
    test::write_text(home / "Dotfiles/hub-settings.json", serialise(chosen));
    ASSERT_EQ(::chmod((home / "Dotfiles/hub-settings.json").c_str(), 0640), 0);
    fs::create_directories(h.data());
    const fs::path file = c.plant(home, h.data());
    const auto before = test::files_in(home);

    EXPECT_EQ(stored(h.env), chosen);
    Settings changed = chosen;
    changed.theme = Theme::light;
    ASSERT_TRUE(update(h.env, [](Settings& s) { s.theme = Theme::light; }));
    EXPECT_EQ(test::read_text(file), serialise(changed));
    changed.content_dir = "/Volumes/Audio/Content";
    ASSERT_TRUE(update(h.env, [](Settings& s) { s.content_dir = "/Volumes/Audio/Content"; }));
    EXPECT_EQ(stored(h.env), changed);

    auto after = before;
    after[file.lexically_relative(home).string()] = serialise(changed);
    EXPECT_EQ(test::files_in(home), after);
    EXPECT_EQ(mode_of(file), 0640u);
  }
}

// The file the user's link leads to is replaced only where the user alone can add to its folder,
// as in the data folder, since the save makes its temporary file and renames it there; and only
// when the file has no second name, which would keep the old choices. The settings are still read,
// but a change is refused, naming the folder or the file and the way on, and nothing is written
// anywhere: the link and its file stay as they were. Asked as a user, since root passes every
// permission.
TEST(Settings, a_save_through_the_users_link_is_refused_where_the_file_is_not_the_users_alone) {
  test::TempDir top;
  const fs::path home = top / "home";
  const fs::path data = home / "Library/Application Support/com.kavrolabs.hub";
  const std::string at = (data / "settings.json").string();
  const std::string remove_the_link = "remove the link at " + at + " to start again from the default settings.";
  struct Case {
    const char* label;
    const char* folder;  // where the file the link leads to is, in the home folder
    mode_t mode;         // of that folder
    uid_t owner;         // of that folder
    bool second_name;    // the file has another name, in another folder of the user's
    std::string said;    // the refusal of the change
  } cases[] = {
      {"a folder every account may add to, the sticky bit set", "Shared", 01777, kUser, false,
       "untrusted: " + (home / "Shared").string() +
           " can be changed by other accounts on this computer, so the Hub does not save your settings through it. "
           "Nothing was changed. To go on, take away the other accounts' write permission on that folder, or " +
           remove_the_link},
      {"root's folder", "System", 0755, 0, false,
       "untrusted: " + (home / "System").string() +
           " belongs to another account, and the Hub does not save your settings through it. Nothing was changed. "
           "To go on, " +
           remove_the_link},
      {"a file with a second name", "Dotfiles", 0755, kUser, true,
       "internal: " + at + " is a link to " + (home / "Dotfiles/hub-settings.json").string() +
           ", which has another name as well, so a save there would leave the settings under that other name as "
           "they were. Nothing was changed. To go on, remove the other name of that file, or put a copy of the file "
           "in the place of the link."},
  };
  const Settings chosen{Theme::dark, {}, (home / "Chosen Plug-Ins").string(), {}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(home);
    const fs::path folder = home / c.folder;
    const fs::path file = folder / "hub-settings.json";
    test::write_text(file, serialise(chosen));
    fs::create_directories(data);
    fs::create_symlink(file, data / "settings.json");
    if (c.second_name) {
      fs::create_directories(home / "Elsewhere");
      fs::create_hard_link(file, home / "Elsewhere/hub-settings.json");
    }
    ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
    ASSERT_TRUE(test::chown_tree(home, kUser, kUser));
    ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    const auto before = test::files_in(home);
    test::FakeEnvironment env;
    env.set("HOME", home.string());

    const std::string said = test::answer_as_user(kUser, [&] {
      auto loaded = load(env);
      auto saved = update(env, [](Settings& s) { s.theme = Theme::light; });
      return fmt::format(
          "{}\n{}", loaded == chosen ? "read" : "not read",
          saved ? "saved" : fmt::format("{}: {}", kind_name(saved.error().kind()), saved.error().message()));
    });

    EXPECT_EQ(said, "read\n" + c.said);
    EXPECT_EQ(test::files_in(home), before);
  }
}

// The file the user's link leads to is written over only when it holds nothing a save would lose
// but the choices it replaces: settings of the read form with no other key, or nothing. A link
// that leads to another file of the user's by mistake (another program's settings, where a
// "theme" is read and its other keys skipped), or settings that a merge left half-edited, are
// read as they would be at settings.json itself; but a change is refused, naming the file and the
// way on, and the file and the link stay as they were.
TEST(Settings, a_save_through_the_users_link_never_writes_over_what_is_not_settings) {
  const std::string dark = serialise(Settings{Theme::dark, {}, "/Chosen Plug-Ins", {}});
  struct Case {
    const char* label;
    std::string text;
    bool written;
  } cases[] = {
      {"settings", dark, true},
      {"an empty file", "", true},
      {"white space only", " \n\t\r\n", true},
      {"an empty object", "{}", true},
      {"the array form", R"(["dark",null,"/Chosen Plug-Ins"])", true},
      {"a shell's start-up file", "export PATH=\"$HOME/bin:$PATH\"\n", false},
      {"another program's settings, with a theme among them", R"({"theme":"dark","fontSize":14})", false},
      {"settings that a merge left half-edited",
       "<<<<<<< HEAD\n" + dark + "\n=======\n" + serialise(Settings{}) + "\n>>>>>>> theirs\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Home h;
    const fs::path mine = h.dir / "Dotfiles/hub-settings.json";
    put(mine, c.text);
    fs::create_directories(h.data());
    fs::create_symlink(mine, h.settings_file());

    auto saved = update(h.env, [](Settings& s) { s.theme = Theme::light; });

    if (c.written) {
      EXPECT_TRUE(saved) << (saved ? "" : saved.error().message());
      Settings changed = parse(c.text).value_or(Settings{});
      changed.theme = Theme::light;
      EXPECT_EQ(test::read_text(mine), serialise(changed));
    } else {
      EXPECT_EQ(saved, fail(HubError::make(
                           ErrorKind::internal,
                           h.settings_file().string() + " is a link to " + mine.string() +
                               ", which holds something other than settings the Hub can read, so the Hub does not "
                               "write over it. Nothing was changed. To go on, correct that file or empty it, or "
                               "remove the link to start again from the default settings.")));
      EXPECT_EQ(test::read_text(mine), c.text);
    }
    EXPECT_EQ(fs::read_symlink(h.settings_file()), mine);
    EXPECT_EQ(test::names_in(h.data()), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(test::names_in(mine.parent_path()), std::vector<std::string>{"hub-settings.json"});
  }
}

// A save through the user's link that was killed between its temporary file and the rename left
// that file beside the one the link leads to, named after it: the next save there takes it away.
// A temporary file that a running save holds locked stays, and so does everything else: a link at
// such a name, and names that are not of that form.
TEST(Settings, a_save_through_the_users_link_takes_away_what_a_killed_save_left) {
  Home h;
  const fs::path dotfiles = h.dir / "Dotfiles";
  const fs::path mine = dotfiles / "hub-settings.json";
  put(mine, serialise(Settings{Theme::dark, {}, {}, {}}));
  fs::create_directories(h.data());
  fs::create_symlink(mine, h.settings_file());
  put(dotfiles / "hub-settings.json.4711.tmp", "half a save, killed");
  put(dotfiles / "hub-settings.json.4712.tmp", "a save that still runs");
  test::LockHolder running(dotfiles / "hub-settings.json.4712.tmp");
  ASSERT_TRUE(running.held());
  fs::create_symlink(mine, dotfiles / "hub-settings.json.4713.tmp");
  put(dotfiles / "hub-settings.json.bak", "the user's");
  put(dotfiles / "other.json.4711.tmp", "another program's");

  ASSERT_TRUE(update(h.env, [](Settings& s) { s.theme = Theme::light; }));

  EXPECT_EQ(test::files_in(dotfiles), (std::map<std::string, std::string>{
                                          {"hub-settings.json", serialise(Settings{Theme::light, {}, {}, {}})},
                                          {"hub-settings.json.4712.tmp", "a save that still runs"},
                                          {"hub-settings.json.4713.tmp", "-> " + mine.string()},
                                          {"hub-settings.json.bak", "the user's"},
                                          {"other.json.4711.tmp", "another program's"},
                                      }));
}

TEST(Locations, defaults_are_published_with_mode_0600) {
  Home h;
  ::umask(022);
  ASSERT_TRUE(publish_locations(h.env));
  const std::string home = h.dir.path().string();
  EXPECT_EQ(slurp(h.locations_file()), "{\n  \"content_dir\": \"" + home +
                                           "/Library/Application Support/KAVRO Labs/Content\",\n  \"plugin_dir\": \"" +
                                           home + "/Library/Audio/Plug-Ins/VST3\",\n  \"v\": 1\n}");
  EXPECT_EQ(mode_of(h.locations_file()), 0600u);
  EXPECT_FALSE(fs::exists(support::temporary_name_for(h.locations_file())));
}

TEST(Locations, chosen_folders_are_written_as_chosen_and_the_download_folder_never) {
  Home h;
  put(h.locations_file(), "old");
  ::chmod(h.locations_file().c_str(), 0644);
  ASSERT_TRUE(save(h.env, Settings{Theme::dark, "/downloads", "/p", "/Volumes/Ext/Content"}));
  ASSERT_TRUE(publish_locations(h.env));
  EXPECT_EQ(slurp(h.locations_file()),
            "{\n  \"content_dir\": \"/Volumes/Ext/Content\",\n  \"plugin_dir\": \"/p\",\n  \"v\": 1\n}");
  EXPECT_EQ(mode_of(h.locations_file()), 0600u);
}

TEST(Locations, failed_rename_keeps_the_previous_file_content) {
  Home h;
  fs::create_directories(h.locations_file() / "inside");
  auto published = publish_locations(h.env);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().message().rfind("Something went wrong: could not record the locations: ", 0), 0u);
  EXPECT_FALSE(fs::exists(support::temporary_name_for(h.locations_file())));
}

// The user's ~/Library/Application Support is one another account can add to or change (an earlier
// program left it so), and that account puts its own link to the user's Documents where the
// maker's folder belongs. No publication writes through it: the user's own locations.json in
// Documents stays as it was, and nothing else lands there.
TEST(Locations, a_makers_folder_that_another_account_put_there_is_never_written_through) {
  struct Layout {
    const char* label;
    mode_t mode;
    bool users_folder_first;  // the maker's folder was there, and the other account moved it aside
    std::string refused;      // the refusal, after the path of the folder it names
    const char* named;        // that folder, below Library
  } layouts[] = {
      {"others may add to it, the sticky bit set", 01777, false,
       " belongs to another account, and the Hub does not record the content locations through it. Nothing was "
       "changed. To go on, ask an administrator of this computer to give it to you.",
       "Application Support/KAVRO Labs"},
      {"others may change it", 0777, true,
       " can be changed by other accounts on this computer, so the Hub does not trust the records it keeps there. "
       "Nothing was changed. To go on, take away the other accounts' write permission on that folder.",
       "Application Support"},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.label);
    Home h;
    const fs::path support = h.dir / "Library/Application Support";
    const fs::path documents = h.dir / "Documents";
    put(documents / "locations.json", "the user's own");
    fs::create_directories(support);
    if (layout.users_folder_first) fs::create_directories(h.shared());
    ASSERT_EQ(::chmod(h.dir.path().c_str(), 0755), 0);
    ASSERT_TRUE(test::chown_tree(h.dir.path(), kUser, kUser));
    ASSERT_EQ(::chmod(support.c_str(), layout.mode), 0);
    ASSERT_EQ(test::as_user(kOther,
                            [&] {
                              std::error_code ec;
                              if (layout.users_folder_first) fs::rename(h.shared(), support / "moved", ec);
                              if (!ec) fs::create_directory_symlink(documents, h.shared(), ec);
                              return ec ? 1 : 0;
                            }),
              0);

    const std::string answer = test::answer_as_user(kUser, [&] {
      auto published = publish_locations(h.env);
      return published ? std::string("published")
                       : std::string(kind_name(published.error().kind())) + ": " + published.error().message();
    });
    EXPECT_EQ(answer, "untrusted: " + (h.dir / "Library" / layout.named).string() + layout.refused);
    EXPECT_EQ(test::files_in(documents), (std::map<std::string, std::string>{{"locations.json", "the user's own"}}));
  }
}

class UsableFolder : public ::testing::Test {
 protected:
  test::TempDir dir;
};

TEST_F(UsableFolder, missing_folder_is_created_with_its_parents_and_no_probe_stays) {
  const fs::path folder = dir / "a/b/c";
  ASSERT_TRUE(usable_folder(folder, Location::content));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(UsableFolder, relative_path_is_refused_and_nothing_is_created) {
  const fs::path relative = "kavro-relative-" + std::to_string(::getpid()) + "/x";
  auto r = usable_folder(relative, Location::content);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Something went wrong: that folder could not be used");
  EXPECT_FALSE(fs::exists(relative.parent_path()));
}

// The settings keep a folder as text: a folder whose path is not text (a Latin-1 name) would be
// kept as some other place, so it is refused before anything is made. The answer names the folder
// to rename, which is the one whose name holds the bytes, whether it is the chosen folder itself or
// one on the way to it.
TEST_F(UsableFolder, a_path_that_is_not_text_is_refused_and_nothing_is_created) {
  const std::string shown = (dir / "J\xef\xbf\xbdrg").string();
  const std::string rest =
      " holds characters the Hub cannot record (they show as \xef\xbf\xbd). Nothing was changed. To go on, rename "
      "that folder (the folder picker shows it with the \xef\xbf\xbd), or choose another folder.";
  struct Case {
    fs::path folder;
    std::string message;
  } cases[] = {
      {dir / "J\xf6rg" / "Content", shown + "/Content was not chosen, because the name of the folder " + shown + rest},
      {dir / "J\xf6rg", shown + " was not chosen, because its name" + rest},
  };
  for (const auto& c : cases) {
    auto r = usable_folder(c.folder, Location::content);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(fs::exists(dir / "J\xf6rg"));
  }
}

TEST_F(UsableFolder, folder_that_cannot_be_created) {
  put(dir / "file", "x");
  const fs::path folder = dir / "file/sub";
  auto r = usable_folder(folder, Location::content);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Something went wrong: " + folder.string() + " cannot be used: Not a directory");
}

// In a folder every account may add to (the sticky bit set, as /tmp), another account takes names
// before the user's check: the name the probe would have had by the process id, which anyone can
// see, and (given names the test knows) a link leading to where the user may write, a link to the
// user's file and a file of its own. The check passes over them all, writes through no link and
// leaves what the other account put there as it was.
TEST_F(UsableFolder, names_another_account_took_first_are_passed_over) {
  const fs::path shared = dir / "shared";
  const fs::path mine = dir / "mine";
  fs::create_directories(shared);
  test::write_text(mine / "precious", "the user's own");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_TRUE(test::chown_tree(mine, kUser, kUser));
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  auto as_other = [&](const std::function<void(std::error_code&)>& plant) {
    return test::as_user(kOther, [&] {
      std::error_code ec;
      plant(ec);
      return ec ? 1 : 0;
    });
  };
  auto checked = [&](const std::function<void()>& before) {
    return test::answer_as_user(kUser, [&] {
      before();
      auto usable = usable_folder(shared, Location::content);
      return usable ? std::string("usable") : usable.error().message();
    });
  };

  // The name by the process id: the other account learns the id of the user's check first.
  int go[2];
  int answer[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t user = ::fork();
  if (user == 0) {
    ::close(go[1]);
    ::close(answer[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
        ::setresuid(kUser, kUser, kUser) != 0) {
      ::_exit(100);
    }
    char ready = 0;
    if (::read(go[0], &ready, 1) != 1) ::_exit(101);
    auto usable = usable_folder(shared, Location::content);
    const std::string said = usable ? "usable" : usable.error().message();
    ::_exit(::write(answer[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 102);
  }
  ::close(go[0]);
  ::close(answer[1]);
  const std::string by_pid = ".kavro-write-test-" + std::to_string(user);
  EXPECT_EQ(as_other([&](std::error_code&) { test::write_text(shared / by_pid, "the other account's"); }), 0);
  EXPECT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
  ::close(answer[0]);
  int status = 0;
  ::waitpid(user, &status, 0);
  EXPECT_EQ(said, "usable") << "exit status " << status;
  EXPECT_EQ(test::names_in(shared), std::vector<std::string>{by_pid});

  // Names the test knows in advance, taken in the order the check tries them.
  const std::vector<std::string> taken = {"probe-1", "probe-2", "probe-3"};
  EXPECT_EQ(as_other([&](std::error_code& ec) {
              fs::create_symlink(mine / "made-through-a-link", shared / taken[0], ec);
              if (!ec) fs::create_symlink(mine / "precious", shared / taken[1], ec);
              if (!ec) test::write_text(shared / taken[2], "the other account's");
            }),
            0);
  const auto planted = test::files_in(shared);
  EXPECT_EQ(checked([] { on_probe_name_ForTesting([n = 0]() mutable { return "probe-" + std::to_string(++n); }); }),
            "usable");
  EXPECT_EQ(test::files_in(shared), planted) << "no probe stays";
  EXPECT_EQ(test::files_in(mine), (std::map<std::string, std::string>{{"precious", "the user's own"}}));

  // A check that meets taken names only, try after try, gives up and says why.
  EXPECT_EQ(checked([] { on_probe_name_ForTesting([] { return std::string("probe-3"); }); }),
            "Something went wrong: " + shared.string() + " is not writable: File exists");
  EXPECT_EQ(test::files_in(shared), planted);
}

TEST_F(UsableFolder, folder_without_write_permission) {
  const fs::path folder = dir / "ro";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0555);
  // As a user: root writes into read-only folders.
  ASSERT_TRUE(test::chown_tree(dir.path(), test::kUnprivileged, test::kUnprivileged));
  const std::string expected = "Something went wrong: " + folder.string() + " is not writable: Permission denied";
  const int status = test::as_unprivileged_user([&] {
    auto r = usable_folder(folder, Location::content);
    return !r && r.error().message() == expected ? 0 : 1;
  });
  ASSERT_NE(status, 100) << "could not drop privileges";
  EXPECT_EQ(status, 0);
}

// A picked folder that installs or downloads would refuse is refused before anything is stored:
// one inside a folder every account may change, or one that belongs to another account. The
// refusal is theirs, with the way on, and names the folder on the way by its whole path.
TEST_F(UsableFolder, a_folder_the_hub_would_not_install_through_is_refused) {
  const fs::path shared = dir / "shared";
  fs::create_directories(shared / "theirs");
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(shared.c_str(), 0777);
  ASSERT_EQ(::chown((shared / "theirs").c_str(), test::kUnprivileged, test::kUnprivileged), 0);
  struct Case {
    fs::path picked;
    Location location;
    std::string message;
  } cases[] = {
      {shared / "Content", Location::content,
       shared.string() + " can be changed by other accounts on this computer, so the Hub does not install through it. "
                         "Nothing was changed. To go on, take away the other accounts' write permission on that "
                         "folder, or choose another folder."},
      {shared / "Downloads", Location::download,
       shared.string() + " can be changed by other accounts on this computer, so the Hub does not download through it. "
                         "Nothing was changed. To go on, take away the other accounts' write permission on that "
                         "folder, or choose another folder."},
  };
  for (const auto& c : cases) {
    auto r = usable_folder(c.picked, c.location);
    ASSERT_FALSE(r) << c.picked;
    EXPECT_EQ(r.error().kind(), ErrorKind::untrusted);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(fs::exists(c.picked)) << "nothing is made through it";
  }
  ::chmod(shared.c_str(), 0755);
  auto theirs = usable_folder(shared / "theirs/Content", Location::plugin);
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error().message(), (shared / "theirs").string() +
                                          " belongs to another account, and the Hub does not install through it. "
                                          "Nothing was changed. To go on, choose another folder.");
  EXPECT_FALSE(fs::exists(shared / "theirs/Content"));
}

}  // namespace
}  // namespace hub::settings
