// Install state, update state, uninstall and the factory library's preparation through the
// command table against the development backend: the card's whole road for Kavro, a later
// release offered and installed, and download_factory finding the installed library current or
// fetching the one the backend now offers.

#include <gtest/gtest.h>

#include "install/manifest.h"
#include "packages_fixture.h"
#include "support/files.h"
#include "support/install_records.h"
#include "support/json.h"

namespace hub::test {
namespace {

namespace fs = std::filesystem;

// Path of the backend function that issues download tickets; received(kFunction) lists one request
// for each ticket a command asked for.
constexpr const char* kFunction = "/functions/v1/download";
// Storage requests under this prefix fetch installer files, so a count of zero shows that no
// installer was downloaded again.
constexpr const char* kStoragePrefix = "/storage/v1/object/sign/releases/";

// Each helper records a failure with ADD_FAILURE and still returns a value, so a wrong outcome
// fails the test's later expectations instead of ending the test early.
class StateTest : public PackagesFixture {
 protected:
  void sign_in() { PackagesFixture::sign_in(kDemoEmail, kDemoPassword); }

  // The command's JSON answer; a failure fails the test.
  shell::OJson answer(const std::string& command, shell::Json args) {
    // The outcome holds JSON on success, a HubError on failure, or a refusal; only the JSON case
    // counts as an answer here.
    shell::Outcome outcome = call(command, args);
    const auto* json = std::get_if<shell::OJson>(&outcome);
    if (!json) ADD_FAILURE() << command << ": " << message_of(outcome);
    // If the outcome is not JSON, a default OJson is returned so the calling expression can still
    // be evaluated.
    return json ? *json : shell::OJson();
  }

  HubError failure(const std::string& command, shell::Json args) {
    shell::Outcome outcome = call(command, args);
    // This is the counterpart of answer(): only a HubError passes, and a JSON answer or a refusal
    // is recorded as a failure.
    if (const auto* error = std::get_if<HubError>(&outcome)) return *error;
    ADD_FAILURE() << command << " did not fail with a HubError";
    // An internal error is returned here so callers still have a kind() and message() to check.
    return HubError::internal("no failure");
  }

  // The product row's latest_version, as the page passes it on.
  shell::Json latest(const std::string& slug) {
    // Scans every list_products row for the slug. If no row matches, the result is null, and
    // update_state then sends latestVersion as null.
    for (const auto& row : answer("list_products", shell::Json::object())) {
      if (row["product_slug"] == slug) return row["latest_version"];
    }
    ADD_FAILURE() << slug << " is not listed";
    return nullptr;
  }

  shell::OJson update_state(const std::string& slug) {
    // The latest version is read from the list on each call, so after server->publish the next
    // call sees the new release with no other input.
    return answer("update_state", {{"productSlug", slug}, {"latestVersion", latest(slug)}});
  }

  // A factory library as factory placement leaves it, written by hand and recorded at `version`.
  void place_factory_library(const std::string& version) {
    // This is the same folder that install_state reports after merlox_factory is installed through
    // install_product.
    const fs::path folder = home_.path() / "Library/Application Support/KAVRO Labs/Content/merlox_factory";
    install::Installed record{"merlox_factory", install::InstallKind::content, {}, {}, version, folder};
    // Only the recorded version matters to download_factory, so each file's content is a single
    // placeholder character.
    for (const char* file : {"_merlox-library.json", "Wavetables/Basic.wav"}) {
      write_text(folder / file, "x");
      record.files.push_back(folder / file);
    }
    // An ASSERT inside a void helper returns only from the helper. The calling test goes on, but
    // it has already been marked failed.
    ASSERT_TRUE(test::write_records(fake_.env, {record}));
  }

  size_t requests_to(const std::string& prefix) const {
    size_t n = 0;
    // Matches on the path prefix alone, whatever the request's method or body.
    for (const auto& r : server->requests()) n += r.path.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

TEST_F(StateTest, a_card_follows_kavro_through_install_update_and_uninstall) {
  sign_in();
  // Before anything is installed, installed_version is null and the catalogue's 2.4.1 is passed
  // straight through.
  EXPECT_EQ(
      update_state("kavro"),
      shell::OJson::parse(
          R"({"product_slug":"kavro","installed_version":null,"latest_version":"2.4.1","status":"not_installed"})"));

  ASSERT_TRUE(std::holds_alternative<shell::OJson>(download_and_install("kavro")));
  const shell::OJson state = answer("install_state", {{"productSlug", "kavro"}});
  EXPECT_EQ(state["installed"]["version"], "2.4.1");
  EXPECT_EQ(state["installed"]["bundles"].size(), 2u);
  EXPECT_EQ(state["system_wide_copies"], shell::OJson::array());
  // Kavro has no factory library, so the factory field stays null.
  EXPECT_EQ(state["factory"], nullptr);
  EXPECT_EQ(update_state("kavro")["status"], "up_to_date");

  // The catalogue offers a later release: the card offers it, and installing it brings it.
  ASSERT_TRUE(server->publish("kavro", "2.5.0"));
  EXPECT_EQ(
      update_state("kavro"),
      shell::OJson::parse(
          R"({"product_slug":"kavro","installed_version":"2.4.1","latest_version":"2.5.0","status":"update_available"})"));
  ASSERT_TRUE(std::holds_alternative<shell::OJson>(download_and_install("kavro")));
  EXPECT_EQ(update_state("kavro")["installed_version"], "2.5.0");
  EXPECT_EQ(update_state("kavro")["status"], "up_to_date");

  // Uninstalling answers null. Afterwards both plug-in bundles are gone and the manifest holds an
  // empty list.
  EXPECT_EQ(answer("uninstall_product", {{"productSlug", "kavro"}}), nullptr);
  EXPECT_EQ(answer("install_state", {{"productSlug", "kavro"}})["installed"], nullptr);
  EXPECT_FALSE(fs::exists(home_.path() / "Library/Audio/Plug-Ins/VST3/Kavro.vst3"));
  EXPECT_FALSE(fs::exists(home_.path() / "Library/Audio/Plug-Ins/Components/Kavro.component"));
  EXPECT_EQ(read_text(manifest_file()), "[]");
}

TEST_F(StateTest, download_factory_answers_null_for_any_other_product_without_a_request) {
  // Nobody is signed in.
  for (const char* slug : {"kavro", "", "Merlox", "merlox_factory", "merlox ", "not a slug!"}) {
    for (const bool reuse : {true, false}) {
      EXPECT_EQ(answer("download_factory", {{"productSlug", slug}, {"reuseInstalled", reuse}}), nullptr) << slug;
    }
  }
  // None of the twelve calls reached the backend or created anything under the home folder.
  EXPECT_EQ(server->requests().size(), 0u);
  EXPECT_FALSE(fs::exists(home_.path() / "Library"));
  // Leaving out reuseInstalled is refused even for "kavro", so the arguments are checked before
  // the slug.
  EXPECT_TRUE(std::holds_alternative<shell::Refusal>(call("download_factory", {{"productSlug", "kavro"}})));
  // For Merlox, nobody signed in ends the session.
  EXPECT_EQ(failure("download_factory", {{"productSlug", "merlox"}, {"reuseInstalled", true}}).kind(),
            ErrorKind::session_expired);
}

TEST_F(StateTest, the_factory_library_downloads_under_its_own_slug_with_merlox_progress) {
  sign_in();
  const shell::OJson prepared = answer("download_factory", {{"productSlug", "merlox"}, {"reuseInstalled", false}});
  ASSERT_EQ(prepared["status"], "staged");
  const shell::OJson& installer = prepared["installer"];
  EXPECT_EQ(installer["product_slug"], "merlox_factory");
  EXPECT_EQ(installer["version"], "1.3.0");
  EXPECT_EQ(installer["file_name"], "Merlox-Factory-Library-1.3.0.pkg");
  EXPECT_TRUE(fs::is_regular_file(installer["path"].get<std::string>()));
  // Exactly two keys: status and installer.
  EXPECT_EQ(prepared.size(), 2u);

  const auto tickets = received(kFunction);
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(
      tickets[0].body,
      R"({"component":"factory_library","platform":"macos","product_slug":"merlox","supports_factory_library":true})");
  const auto events = fake_.events.events();
  ASSERT_FALSE(events.empty());
  // Progress is reported under the product's slug "merlox", not the installer's "merlox_factory",
  // with component factory_library marking it as the library.
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "download://progress");
    EXPECT_EQ(payload["product_slug"], "merlox");
    EXPECT_EQ(payload["component"], "factory_library");
  }
}

TEST_F(StateTest, an_installed_library_of_exactly_the_tickets_version_is_current) {
  sign_in();
  const shell::OJson staged = answer("download_factory", {{"productSlug", "merlox"}, {"reuseInstalled", true}});
  ASSERT_EQ(staged["status"], "staged");
  // The sha256 comes from the staged installer, so this installs exactly the package that was just
  // downloaded.
  answer("install_product", {{"productSlug", "merlox_factory"},
                             {"productKind", "sample_library"},
                             {"sha256", staged["installer"]["sha256"]}});
  const shell::OJson state = answer("install_state", {{"productSlug", "merlox"}});
  EXPECT_EQ(state["factory"]["version"], "1.3.0");
  EXPECT_EQ(state["factory"]["path"],
            (home_.path() / "Library/Application Support/KAVRO Labs/Content/merlox_factory").string());
  // Requests and events are reset or counted here so the next call's traffic is measured on its
  // own.
  server->clear_requests();
  const size_t events = fake_.events.events().size();

  EXPECT_EQ(answer("download_factory", {{"productSlug", "merlox"}, {"reuseInstalled", true}}),
            shell::OJson::parse(R"({"status":"current","product_slug":"merlox_factory","version":"1.3.0"})"));
  // The ticket is still asked for even when the library is current.
  EXPECT_EQ(received(kFunction).size(), 1u);  // the ticket is still asked for
  EXPECT_EQ(requests_to(kStoragePrefix), 0u);
  // No progress events were emitted, because nothing was downloaded.
  EXPECT_EQ(fake_.events.events().size(), events);

  // Without reuse, or when the backend offers another release, it is downloaded.
  EXPECT_EQ(answer("download_factory", {{"productSlug", "merlox"}, {"reuseInstalled", false}})["status"], "staged");
  ASSERT_TRUE(server->publish("merlox", "1.9.0"));
  const shell::OJson newer = answer("download_factory", {{"productSlug", "merlox"}, {"reuseInstalled", true}});
  EXPECT_EQ(newer["status"], "staged");
  // Publishing merlox 1.9.0 makes the ticket offer factory version 1.4.0. Since the installed
  // 1.3.0 differs from 1.4.0, the library is staged.
  EXPECT_EQ(newer["installer"]["version"], "1.4.0");
}

TEST_F(StateTest, versions_that_differ_in_any_byte_are_different_releases) {
  sign_in();
  for (const char* version : {"1.3.0 ", " 1.3.0", "v1.3.0", "1.3", "1.3.0.0"}) {
    // Each call replaces the recorded version. Every variant differs from the ticket's "1.3.0" in
    // at least one byte, so none counts as current.
    place_factory_library(version);
    EXPECT_EQ(answer("download_factory", {{"productSlug", "merlox"}, {"reuseInstalled", true}})["status"], "staged")
        << "'" << version << "'";
  }
}

TEST_F(StateTest, a_refused_ticket_fails_although_the_library_is_current) {
  sign_in();
  place_factory_library("1.3.0");
  // The scripted answer makes kFunction return a 404 with reason no_artifact.
  devbackend::ScriptedAnswer refusal;
  refusal.path = kFunction;
  refusal.status = 404;
  refusal.body = R"({"error":"There is no release of this product yet.","reason":"no_artifact"})";
  server->script(refusal);
  // The ticket is asked for before the manifest is compared, so the refusal comes through as
  // not_yet_released even though the installed 1.3.0 would be current.
  const HubError error = failure("download_factory", {{"productSlug", "merlox"}, {"reuseInstalled", true}});
  EXPECT_EQ(error.kind(), ErrorKind::not_yet_released);
}

TEST_F(StateTest, an_unreadable_manifest_stops_only_a_preparation_that_would_read_it) {
  sign_in();
  write_text(manifest_file(), "not json");
  // Without reuse, the manifest is never read, so the unreadable text does no harm.
  EXPECT_EQ(answer("download_factory", {{"productSlug", "merlox"}, {"reuseInstalled", false}})["status"], "staged");
  EXPECT_EQ(read_text(manifest_file()), "not json");  // never looked at

  const HubError error = failure("download_factory", {{"productSlug", "merlox"}, {"reuseInstalled", true}});
  EXPECT_TRUE(error.message().starts_with("Something went wrong: The record of what is installed could not be read"))
      << error.message();
  // The unreadable manifest is moved aside with its content kept intact under the ".unreadable"
  // name.
  EXPECT_FALSE(fs::exists(manifest_file()));
  EXPECT_EQ(read_text(manifest_file().string() + ".unreadable"), "not json");
}

}  // namespace
}  // namespace hub::test
