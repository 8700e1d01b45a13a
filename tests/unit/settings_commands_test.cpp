/*
 * Exercises the settings commands the way the shell calls them: by name, through a command table,
 * with JSON arguments, against a fake platform rooted in a temporary home. Each test reads the
 * answer as compact JSON, then checks the bytes written to settings.json and the published
 * locations.json, along with what the fake folder picker and opener recorded. An outcome is one of
 * three alternatives: an answer, a HubError or a shell Refusal. The fixture's helpers record a
 * failure when the wrong alternative comes back. The file ends with tests of the account pages
 * commands, which use the same fakes.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "account_pages/account_pages.h"
#include "build_config.h"
#include "settings/commands.h"
#include "support/atomic_file.h"
#include "support/fake_platform.h"
#include "support/files.h"
#include "support/json.h"
#include "support/processes.h"
#include "support/refused_data_folders.h"
#include "support/temp_dir.h"

namespace hub::settings {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using shell::OJson;
using shell::Outcome;

// Members initialise top to bottom: fake needs home's path, platform comes from fake, and context
// holds platform. Reordering them would hand a member an uninitialised dependency.
struct Fixture {
  test::TempDir home;
  test::FakePlatform fake{home.path()};
  platform::Platform platform = fake.platform();
  shell::AppContext context{platform};
  shell::CommandTable table;

  // Each fixture registers the commands into a fresh table, so no test sees another's state.
  Fixture() { register_commands(table); }

  // table.at throws for a name that was never registered, so a misspelt command aborts the test
  // instead of returning an outcome.
  Outcome call(const std::string& name, Json args = Json::object()) {
    return table.at(name)(shell::Args(name, std::move(args)), context);
  }
  // Returns the answer as compact JSON. An error or a refusal is reported with the command's name,
  // and the result is then an empty string, which fails any comparison that follows.
  std::string ok(const std::string& name, Json args = Json::object()) {
    Outcome outcome = call(name, std::move(args));
    if (auto* error = std::get_if<HubError>(&outcome)) ADD_FAILURE() << name << ": " << error->message();
    if (auto* refusal = std::get_if<shell::Refusal>(&outcome)) ADD_FAILURE() << name << ": " << refusal->text;
    auto* value = std::get_if<OJson>(&outcome);
    return value ? json::dump_compact(*value) : "";
  }
  // Expects a HubError of the internal kind and returns its message. Untrusted refusals must go
  // through error_of instead.
  std::string failure(const std::string& name, Json args = Json::object()) {
    Outcome outcome = call(name, std::move(args));
    auto* error = std::get_if<HubError>(&outcome);
    if (error == nullptr) {
      ADD_FAILURE() << name << " did not fail with a HubError";
      return "";
    }
    EXPECT_EQ(error->kind(), ErrorKind::internal);
    return error->message();
  }
  // The error of a call that must fail, whatever its kind.
  HubError error_of(const std::string& name, Json args = Json::object()) {
    // Returns the whole error without checking its kind, so a test can compare kind and message in
    // one equality.
    Outcome outcome = call(name, std::move(args));
    if (auto* error = std::get_if<HubError>(&outcome)) return *error;
    ADD_FAILURE() << name << " did not fail with a HubError";
    return HubError::internal("no failure");
  }
  // Sets the next answer of the fake picker. Tests reset next to stand for a cancelled picker.
  void pick(const fs::path& path) { fake.picker.next = platform::FolderPicker::Picked{path}; }

  std::string home_text() const { return home.path().string(); }
  fs::path settings_file() const { return home.path() / "Library/Application Support/com.kavrolabs.hub/settings.json"; }
  fs::path locations_file() const { return home.path() / "Library/Application Support/KAVRO Labs/locations.json"; }
  // The get_settings answer when nothing is chosen: every folder sits at its default below the
  // home, and locations_are_default is true. Only the theme varies.
  std::string defaults_json(std::string_view theme = "system") const {
    return fmt::format(
        R"({{"theme":"{}","download_dir":"{}/Library/Caches/com.kavrolabs.hub/staging","plugin_dir":"{}/Library/Audio/Plug-Ins/VST3","content_dir":"{}/Library/Application Support/KAVRO Labs/Content","locations_are_default":true}})",
        theme, home_text(), home_text(), home_text());
  }
};

// read_file is dereferenced unchecked, so slurp is only called on files the test expects to exist.
std::string slurp(const fs::path& path) {
  return *support::read_file(path);
}

TEST(SettingsCommands, get_settings_without_a_file_gives_the_defaults_and_writes_nothing) {
  Fixture f;
  EXPECT_EQ(f.ok("get_settings"), f.defaults_json());
  // Reading the defaults writes nothing; only a change or a restore creates these files.
  EXPECT_FALSE(fs::exists(f.settings_file()));
  EXPECT_FALSE(fs::exists(f.locations_file()));
}

TEST(SettingsCommands, set_theme_on_an_unreadable_file_loses_its_folders_and_leaves_locations_alone) {
  Fixture f;
  fs::create_directories(f.settings_file().parent_path());
  // download_dir is a number, so the whole file is unreadable, and its dark theme and content_dir
  // are both discarded.
  std::ofstream(f.settings_file()) << R"({"theme":"dark","content_dir":"/c","download_dir":7})";
  EXPECT_EQ(f.ok("set_theme", {{"theme", "light"}}), f.defaults_json("light"));
  // The save writes null for every folder because nothing readable survived. The theme is the only
  // value kept.
  EXPECT_EQ(
      slurp(f.settings_file()),
      "{\n  \"theme\": \"light\",\n  \"download_dir\": null,\n  \"plugin_dir\": null,\n  \"content_dir\": null\n}");
  // set_theme changes no location, so it publishes no locations.json.
  EXPECT_FALSE(fs::exists(f.locations_file()));
}

// settings.json as the user's link to the user's own file elsewhere (kept with the user's
// dotfiles): Preferences show the folders chosen there, and every change (the theme, a folder,
// the default folders again) is written to that file, keeping every other choice; the link stays.
TEST(SettingsCommands, settings_behind_the_users_link_are_shown_and_changed_where_the_link_leads) {
  Fixture f;
  test::TempDir volume;
  const fs::path dotfiles = f.home / "Dotfiles/hub-settings.json";
  const std::string content = (volume / "MyContent").string();
  const std::string plugins = (volume / "MyPlugins").string();
  // The dotfile holds a dark theme and a chosen content folder. Its plug-in folder is unset and
  // resolves to the default below the home.
  test::write_text(dotfiles, serialise(Settings{Theme::dark, {}, {}, content}));
  fs::create_directories(f.settings_file().parent_path());
  fs::create_symlink(dotfiles, f.settings_file());
  auto chosen = [&](std::string_view theme, const std::string& plugin_dir) {
    return fmt::format(
        R"({{"theme":"{}","download_dir":"{}/Library/Caches/com.kavrolabs.hub/staging","plugin_dir":"{}","content_dir":"{}","locations_are_default":false}})",
        theme, f.home_text(), plugin_dir, content);
  };
  const std::string default_plugins = f.home_text() + "/Library/Audio/Plug-Ins/VST3";
  auto link_stays = [&] {
    EXPECT_TRUE(fs::is_symlink(f.settings_file()));
    EXPECT_EQ(fs::read_symlink(f.settings_file()), dotfiles);
  };

  // locations_are_default is false because the content folder is a chosen one.
  EXPECT_EQ(f.ok("get_settings"), chosen("dark", default_plugins));
  EXPECT_EQ(f.ok("set_theme", {{"theme", "light"}}), chosen("light", default_plugins));
  link_stays();
  // The dotfile holds exactly the serialised settings, so the save went through the link, not over
  // it.
  EXPECT_EQ(slurp(dotfiles), serialise(Settings{Theme::light, {}, {}, content}));

  f.pick(plugins);
  EXPECT_EQ(f.ok("choose_location", {{"location", "plugin"}}), chosen("light", plugins));
  link_stays();
  EXPECT_EQ(slurp(dotfiles), serialise(Settings{Theme::light, {}, plugins, content}));
  // locations.json records the content and plug-in folders; the download folder never appears in
  // it.
  EXPECT_EQ(slurp(f.locations_file()), locations_text(content, plugins));

  EXPECT_EQ(f.ok("restore_default_locations"), f.defaults_json("light"));
  link_stays();
  // Restoring clears every folder but keeps the theme the user set.
  EXPECT_EQ(slurp(dotfiles), serialise(Settings{Theme::light, {}, {}, {}}));
  // No temporary file is left beside the link or beside the file it leads to.
  EXPECT_EQ(test::names_in(f.settings_file().parent_path()), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(test::names_in(dotfiles.parent_path()), std::vector<std::string>{"hub-settings.json"});
}

TEST(SettingsCommands, theme_and_location_names_are_checked_by_the_shell) {
  Fixture f;
  // Theme names are case-sensitive, "downloads" is not a location name, and a missing location is
  // refused.
  EXPECT_TRUE(std::holds_alternative<shell::Refusal>(f.call("set_theme", {{"theme", "Dark"}})));
  EXPECT_TRUE(std::holds_alternative<shell::Refusal>(f.call("choose_location", {{"location", "downloads"}})));
  EXPECT_TRUE(std::holds_alternative<shell::Refusal>(f.call("reveal_location", Json::object())));
  // Every refusal comes before the picker opens, so no title was recorded.
  EXPECT_TRUE(f.fake.picker.titles.empty());
}

TEST(SettingsCommands, cancelled_picker_changes_nothing) {
  Fixture f;
  f.fake.picker.next.reset();
  // A cancelled pick answers the current settings unchanged, the same as get_settings.
  EXPECT_EQ(f.ok("choose_location", {{"location", "download"}}), f.ok("get_settings"));
  EXPECT_EQ(f.fake.picker.titles, std::vector<std::string>{"Where should downloads be kept?"});
  EXPECT_FALSE(fs::exists(f.settings_file()));
  EXPECT_FALSE(fs::exists(f.locations_file()));
}

TEST(SettingsCommands, picker_titles_follow_the_location) {
  Fixture f;
  // The picker records one title per call, in call order.
  for (const char* location : {"download", "plugin", "content"}) f.ok("choose_location", {{"location", location}});
  EXPECT_EQ(f.fake.picker.titles,
            (std::vector<std::string>{"Where should downloads be kept?", "Where should plug-ins be installed?",
                                      "Where should content be installed?"}));
}

// The picker opens where the location's folder is now, or as near to it as the disk allows: a
// default folder is only made when something is first put there, and a chosen one may be gone.
TEST(SettingsCommands, the_picker_opens_on_the_location_s_folder_or_the_nearest_one_above_it) {
  Fixture f;
  test::TempDir volume;
  const fs::path chosen = volume / "Audio/VST3";
  fs::create_directories(chosen);
  const fs::path maker = f.home / "Library/Application Support/KAVRO Labs";

  // Every pick is cancelled, so nothing is stored between the content calls and each call starts
  // from the default.
  f.fake.picker.next.reset();
  // Nothing of the default is there yet; the folder that holds the Hub's own data folder is.
  f.ok("choose_location", {{"location", "content"}});
  fs::create_directories(maker);
  f.ok("choose_location", {{"location", "content"}});
  f.pick(chosen);
  // Library/Audio does not exist, so the default plug-in folder starts at Library. This pick is
  // stored, and the next call starts at the chosen folder.
  f.ok("choose_location", {{"location", "plugin"}});
  f.ok("choose_location", {{"location", "plugin"}});
  fs::remove(chosen);
  f.fake.picker.next.reset();
  // The chosen folder was removed, so the start falls back to its parent inside the volume.
  f.ok("choose_location", {{"location", "plugin"}});
  EXPECT_EQ(f.fake.picker.starts, (std::vector<fs::path>{f.home / "Library/Application Support", maker,
                                                         f.home / "Library", chosen, volume / "Audio"}));
}

TEST(SettingsCommands, choose_plugin_folder_saves_publishes_and_answers) {
  Fixture f;
  test::TempDir volume;
  const fs::path chosen = volume / "Audio/VST3";
  f.pick(chosen);
  // The theme is set first to show that choosing a folder keeps it.
  f.ok("set_theme", {{"theme", "dark"}});
  const std::string answer = f.ok("choose_location", {{"location", "plugin"}});
  EXPECT_EQ(
      answer,
      fmt::format(
          R"({{"theme":"dark","download_dir":"{}/Library/Caches/com.kavrolabs.hub/staging","plugin_dir":"{}","content_dir":"{}/Library/Application Support/KAVRO Labs/Content","locations_are_default":false}})",
          f.home_text(), chosen.string(), f.home_text()));
  EXPECT_TRUE(fs::is_directory(chosen));
  // The folder is made if missing, and any probe written to test it is removed.
  EXPECT_TRUE(fs::is_empty(chosen));
  // settings.json keeps only what was chosen; the other two folders stay null.
  EXPECT_EQ(slurp(f.settings_file()), fmt::format("{{\n  \"theme\": \"dark\",\n  \"download_dir\": null,\n  "
                                                  "\"plugin_dir\": \"{}\",\n  \"content_dir\": null\n}}",
                                                  chosen.string()));
  // The content folder is unchosen, so its resolved default is published in full.
  EXPECT_EQ(slurp(f.locations_file()), fmt::format("{{\n  \"content_dir\": \"{}/Library/Application Support/KAVRO "
                                                   "Labs/Content\",\n  \"plugin_dir\": \"{}\",\n  \"v\": 1\n}}",
                                                   f.home_text(), chosen.string()));
}

TEST(SettingsCommands, choosing_the_download_folder_republishes_unchanged_locations) {
  Fixture f;
  test::TempDir volume;
  f.pick(volume.path());
  ASSERT_FALSE(fs::exists(f.locations_file()));
  f.ok("choose_location", {{"location", "download"}});
  EXPECT_EQ(slurp(f.locations_file()).find("download"), std::string::npos);
  // locations.json is written even though only the download folder changed.
  EXPECT_NE(slurp(f.locations_file()).find("\"v\": 1"), std::string::npos);
}

TEST(SettingsCommands, a_picked_item_without_a_local_path_stores_nothing) {
  Fixture f;
  // The picker can hand back an error text instead of a local path. That text is appended to the
  // failure message.
  f.fake.picker.next =
      platform::FolderPicker::Picked{tl::unexpected(std::string("it is not a local folder: sftp://x"))};
  EXPECT_EQ(f.failure("choose_location", {{"location", "content"}}),
            "Something went wrong: that folder could not be used: it is not a local folder: sftp://x");
  EXPECT_FALSE(fs::exists(f.settings_file()));
}

TEST(SettingsCommands, an_unusable_folder_stores_nothing) {
  Fixture f;
  test::TempDir volume;
  std::ofstream(volume / "file") << "x";
  // A path below a regular file cannot be created. The relative path that follows gets only the
  // generic message.
  f.pick(volume / "file/sub");
  EXPECT_NE(f.failure("choose_location", {{"location", "content"}}).find(" cannot be used: "), std::string::npos);
  f.pick("relative/folder");
  EXPECT_EQ(f.failure("choose_location", {{"location", "content"}}),
            "Something went wrong: that folder could not be used");
  EXPECT_FALSE(fs::exists(f.settings_file()));
  EXPECT_FALSE(fs::exists(f.locations_file()));
}

TEST(SettingsCommands, restore_default_locations_keeps_the_theme_and_republishes) {
  Fixture f;
  test::TempDir volume;
  f.ok("set_theme", {{"theme", "light"}});
  f.pick(volume / "content");
  // After both picks, both folders are stored. Restoring must clear them and publish the defaults.
  f.ok("choose_location", {{"location", "content"}});
  f.pick(volume / "downloads");
  f.ok("choose_location", {{"location", "download"}});
  EXPECT_EQ(f.ok("restore_default_locations"), f.defaults_json("light"));
  EXPECT_EQ(
      slurp(f.settings_file()),
      "{\n  \"theme\": \"light\",\n  \"download_dir\": null,\n  \"plugin_dir\": null,\n  \"content_dir\": null\n}");
  EXPECT_EQ(slurp(f.locations_file()),
            fmt::format("{{\n  \"content_dir\": \"{0}/Library/Application Support/KAVRO Labs/Content\",\n  "
                        "\"plugin_dir\": \"{0}/Library/Audio/Plug-Ins/VST3\",\n  \"v\": 1\n}}",
                        f.home_text()));
}

TEST(SettingsCommands, restore_default_locations_writes_even_when_nothing_was_chosen) {
  Fixture f;
  // Restoring writes both files even when the stored values already equal the defaults.
  EXPECT_EQ(f.ok("restore_default_locations"), f.defaults_json());
  EXPECT_TRUE(fs::exists(f.settings_file()));
  EXPECT_TRUE(fs::exists(f.locations_file()));
}

TEST(SettingsCommands, reveal_location_creates_and_reveals_the_folder) {
  Fixture f;
  // An answer of JSON null means success with no value.
  EXPECT_EQ(f.ok("reveal_location", {{"location", "content"}}), "null");
  const fs::path content = f.home.path() / "Library/Application Support/KAVRO Labs/Content";
  EXPECT_TRUE(fs::is_directory(content));
  // The folder is created before it is revealed, so the opener receives a path that exists.
  EXPECT_EQ(f.fake.opener.revealed, std::vector<fs::path>{content});
  EXPECT_EQ(f.ok("reveal_location", {{"location", "download"}}), "null");
  EXPECT_TRUE(fs::is_directory(f.home.path() / "Library/Caches/com.kavrolabs.hub/staging"));
}

// Under the umask 002 (a user whose group others may share), every folder the settings make (the
// data folder, the maker's shared folder, a revealed folder, a picked folder and their parents)
// has no write bit for the group or others; the data folder is the user's alone.
TEST(SettingsCommands, folders_the_settings_make_are_the_users_alone_under_any_umask) {
  Fixture f;
  test::TempDir volume;
  // Under umask 002, new folders would get group write. The commands must set modes themselves for
  // the check below to pass.
  const mode_t before = ::umask(002);
  f.ok("reveal_location", {{"location", "content"}});
  f.pick(volume / "Audio/VST3");
  f.ok("choose_location", {{"location", "plugin"}});
  f.ok("restore_default_locations");
  ::umask(before);
  for (const fs::path& top : {f.home.path(), volume.path()}) {
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      if (!entry.is_directory()) continue;
      struct stat st {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      // The mask 022 picks out the group and other write bits, which must be clear on every
      // folder.
      EXPECT_EQ(st.st_mode & 022, 0u) << entry.path();
    }
  }
  struct stat data {};
  ASSERT_EQ(::stat(f.settings_file().parent_path().c_str(), &data), 0);
  // Masking with 07777 keeps the special bits too, so the data folder must be exactly 0700.
  EXPECT_EQ(data.st_mode & 07777, 0700u);
}

TEST(SettingsCommands, reveal_location_failures) {
  Fixture f;
  fs::create_directories(f.home / "Library");
  // A file stands where Library/Audio should be a folder, so the default plug-in folder cannot be
  // made. rfind at position 0 tests for the message prefix.
  std::ofstream(f.home / "Library/Audio") << "a file where a folder belongs";
  EXPECT_EQ(f.failure("reveal_location", {{"location", "plugin"}})
                .rfind("Something went wrong: could not open that folder: ", 0),
            0u);

  // The opener's own failure text becomes the message.
  f.fake.opener.fail = "the file manager is not running";
  EXPECT_EQ(f.failure("reveal_location", {{"location", "content"}}),
            "Something went wrong: the file manager is not running");

  // Without HOME the default plug-in folder has no base, so the command fails before anything is
  // revealed.
  f.fake.env.set("HOME", std::nullopt);
  f.fake.opener.revealed.clear();
  EXPECT_EQ(f.failure("reveal_location", {{"location", "plugin"}}), "Something went wrong: no home directory");
  EXPECT_TRUE(f.fake.opener.revealed.empty());
}

TEST(SettingsCommands, home_unset) {
  Fixture f;
  // An empty HOME counts as no home. Each command reports the first folder it needs: get_settings
  // the cache folder, set_theme the data folder.
  f.fake.env.set("HOME", "");
  EXPECT_EQ(f.failure("get_settings"), "Something went wrong: no cache directory: no home directory");
  EXPECT_EQ(f.failure("set_theme", {{"theme", "dark"}}),
            "Something went wrong: no application data directory: no home directory");
  // No command creates anything inside the home when HOME is empty.
  EXPECT_TRUE(fs::is_empty(f.home.path()));
}

// While the data folder cannot be trusted (other accounts can change it, or it is another
// account's), Preferences never show the defaults as the user's folders, and no command changes a
// file or makes a folder: each fails with the refusal, which names the data folder and the way on.
// The folder picker does not even open.
TEST(SettingsCommands, a_data_folder_that_cannot_be_trusted_changes_nothing) {
  // Each layout sets an owner and mode for the data folder that must be refused. layout.said ends
  // the expected sentence after the folder's path.
  for (const auto& layout : test::refused_data_folders()) {
    SCOPED_TRACE(layout.label);
    Fixture f;
    test::TempDir volume;
    const std::string settings_text = serialise(Settings{Theme::dark, {}, {}, (volume / "MyContent").string()});
    test::write_text(f.settings_file(), settings_text);
    test::write_text(f.locations_file(), "as published before");
    const fs::path data = f.settings_file().parent_path();
    ASSERT_EQ(::chown(data.c_str(), layout.owner, layout.owner), 0);
    ASSERT_EQ(::chmod(data.c_str(), layout.mode), 0);
    const HubError refused = HubError::make(ErrorKind::untrusted, data.string() + layout.said);

    f.pick(volume / "New");
    // All five commands fail with the same refusal, kind and message alike.
    EXPECT_EQ(f.error_of("get_settings"), refused);
    EXPECT_EQ(f.error_of("choose_location", {{"location", "content"}}), refused);
    EXPECT_EQ(f.error_of("restore_default_locations"), refused);
    EXPECT_EQ(f.error_of("set_theme", {{"theme", "light"}}), refused);
    EXPECT_EQ(f.error_of("reveal_location", {{"location", "content"}}), refused);

    // The picker never opened and the opener revealed nothing, so the refusal comes before any
    // platform call.
    EXPECT_TRUE(f.fake.picker.titles.empty());
    EXPECT_TRUE(f.fake.opener.revealed.empty());
    // Nothing was made in the picked volume, and the data folder still holds only settings.json.
    EXPECT_EQ(test::names_in(volume.path()), std::vector<std::string>{});
    EXPECT_EQ(test::names_in(data), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(slurp(f.settings_file()), settings_text);
    EXPECT_EQ(slurp(f.locations_file()), "as published before");
  }
}

// The maker's folder, where the default content folder lies, is a link that another account put
// in the user's ~/Library/Application Support (one every account may add to): showing the content
// folder makes nothing through it, and says why.
TEST(SettingsCommands, reveal_location_makes_no_folder_through_another_accounts_link) {
  constexpr uid_t kUser = 4242;
  Fixture f;
  const fs::path support = f.home / "Library/Application Support";
  const fs::path documents = f.home / "Documents";
  fs::create_directories(support);
  fs::create_directories(documents);
  // A world-readable home with a sticky, world-writable Application Support lets another account
  // add the maker's folder as a link.
  ASSERT_EQ(::chmod(f.home.path().c_str(), 0755), 0);
  ASSERT_TRUE(test::chown_tree(f.home.path(), kUser, kUser));
  ASSERT_EQ(::chmod(support.c_str(), 01777), 0);
  // The link is made as a different account, so it belongs to that account rather than the user.
  ASSERT_EQ(test::as_user(test::kUnprivileged,
                          [&] {
                            std::error_code ec;
                            fs::create_directory_symlink(documents, support / "KAVRO Labs", ec);
                            return ec ? 1 : 0;
                          }),
            0);
  // The command runs as kUser. Kind, message and reveal count are folded into one string, so a
  // single comparison checks them all.
  const std::string answer = test::answer_as_user(kUser, [&] {
    const HubError error = f.error_of("reveal_location", {{"location", "content"}});
    return fmt::format("{}: {} ({} revealed)", kind_name(error.kind()), error.message(), f.fake.opener.revealed.size());
  });
  EXPECT_EQ(answer, "untrusted: " + (support / "KAVRO Labs").string() +
                        " belongs to another account, and the Hub does not open folders through it. Nothing was "
                        "changed. To go on, choose another content folder in Preferences. (0 revealed)");
  // Documents stays empty, so no folder was made through the link.
  EXPECT_EQ(test::names_in(documents), std::vector<std::string>{});
}

// Saves and publications of one process share their temporary names; overlapping commands must
// neither tear a file, fail on one another's rename, nor lose one another's change.
TEST(SettingsCommands, concurrent_changes_never_tear_or_lose_a_file) {
  Fixture f;
  test::TempDir volume;
  f.pick(volume / "plugins");
  // get_settings runs once before any thread starts.
  f.ok("get_settings");
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, failed{0};
  // A file that cannot be read, for example between a removal and a rename, is not counted. Only
  // text that was read but fails strict parsing counts as torn.
  std::thread reader([&] {
    while (!stop) {
      for (const fs::path& file : {f.settings_file(), f.locations_file()}) {
        auto text = support::read_file(file);
        if (text && !json::parse_strict(*text)) ++torn;
      }
    }
  });
  std::vector<std::thread> writers;
  // Even-numbered writers set the theme; writer 1 picks the plug-in folder and writers 3 and 5 the
  // content folder. The picker answers the same folder every time.
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        Outcome outcome = t % 2 == 0 ? f.call("set_theme", {{"theme", i % 2 ? "dark" : "light"}})
                                     : f.call("choose_location", {{"location", t == 1 ? "plugin" : "content"}});
        if (!std::holds_alternative<OJson>(outcome)) ++failed;
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(failed, 0);
  // No temporary file may remain once every writer has finished.
  EXPECT_FALSE(fs::exists(support::temporary_name_for(f.settings_file())));
  EXPECT_FALSE(fs::exists(support::temporary_name_for(f.locations_file())));
  // A load failure falls back to the defaults, which then fail both checks below.
  Settings s = load(f.fake.env).value_or(Settings{});
  EXPECT_EQ(s.plugin_dir, (volume / "plugins").string());
  EXPECT_EQ(s.content_dir, (volume / "plugins").string());

  // Two different changes at once both survive.
  for (int round = 0; round < 20; ++round) {
    f.ok("restore_default_locations");
    f.ok("set_theme", {{"theme", "system"}});
    std::thread a([&] { f.call("set_theme", {{"theme", "dark"}}); });
    std::thread b([&] { f.call("choose_location", {{"location", "content"}}); });
    a.join();
    b.join();
    Settings after = load(f.fake.env).value_or(Settings{});
    ASSERT_EQ(after.theme, Theme::dark) << "round " << round;
    ASSERT_EQ(after.content_dir, (volume / "plugins").string()) << "round " << round;
    // locations.json is republished with the chosen content folder after the concurrent round.
    ASSERT_NE(slurp(f.locations_file()).find((volume / "plugins").string()), std::string::npos);
  }
}

}  // namespace
}  // namespace hub::settings

namespace hub::account_pages {
namespace {

TEST(AccountPages, page_table) {
  // Names must match exactly. "reset-password" maps to "/reset", and the URL suffix "reset" itself
  // is not a page name.
  EXPECT_EQ(page_url("account", "https://a.test"), "https://a.test");
  EXPECT_EQ(page_url("sign-up", "https://a.test"), "https://a.test/sign-up");
  EXPECT_EQ(page_url("reset-password", "https://a.test"), "https://a.test/reset");
  for (const char* other : {"Account", "", "account ", "reset", "sign_up"}) {
    EXPECT_EQ(page_url(other, "https://a.test"), std::nullopt) << other;
  }
}

// Builds its own table holding only the account page commands, with the same fakes as the settings
// fixture.
TEST(AccountPages, open_page_command) {
  test::TempDir home;
  test::FakePlatform fake{home.path()};
  platform::Platform platform = fake.platform();
  shell::AppContext context{platform};
  shell::CommandTable table;
  account_pages::register_commands(table);
  auto call = [&](shell::Json args) {
    return table.at("open_page")(shell::Args("open_page", std::move(args)), context);
  };

  // Opening a known page answers JSON null.
  EXPECT_EQ(std::get<shell::OJson>(call({{"page", "account"}})), nullptr);
  EXPECT_EQ(std::get<shell::OJson>(call({{"page", "reset-password"}})), nullptr);
  // The opener records URLs in call order. The account page is the base URL itself.
  EXPECT_EQ(fake.opener.urls,
            (std::vector<std::string>{build::kAccountSiteUrl, std::string(build::kAccountSiteUrl) + "/reset"}));

  // An unknown name is shown quoted with its controls written out, so that it cannot break or
  // reorder the message around it.
  const std::pair<std::string, std::string> unknown[] = {
      {"Account", R"("Account")"},
      {"", R"("")"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {std::string("l1\nl2\t\r\x01\x7f\0", 10), R"("l1\nl2\t\r\u{1}\u{7f}\u{0}")"},
      {"\xC3\xA9\xC2\x85\xE2\x80\xAE\xE2\x81\xA6", "\"\xC3\xA9\\u{85}\\u{202e}\\u{2066}\""},
      {"a\xFF\xC2", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  // Every unknown page fails with the same prefix followed by the quoted, escaped name.
  for (const auto& [page, shown] : unknown) {
    EXPECT_EQ(std::get<HubError>(call({{"page", page}})).message(), "Something went wrong: unknown page " + shown)
        << shown;
  }
  // Unknown names opened nothing; only the two earlier URLs were recorded.
  EXPECT_EQ(fake.opener.urls.size(), 2u);

  fake.opener.fail = "no browser";
  HubError failed = std::get<HubError>(call({{"page", "sign-up"}}));
  EXPECT_EQ(failed.kind(), ErrorKind::internal);
  EXPECT_EQ(failed.message(), "Something went wrong: no browser");
  // A page argument that is not a string is refused before any error is built.
  EXPECT_TRUE(std::holds_alternative<shell::Refusal>(call({{"page", 3}})));
}

}  // namespace
}  // namespace hub::account_pages
