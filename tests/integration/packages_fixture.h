#pragma once

// The development backend serving the built demo packages, and the command table on a fake
// platform whose HOME is a temporary folder: the page's road from a download to the disk.

#include <gtest/gtest.h>

#include <string>

#include "app/command_table.h"
#include "auth_fixture.h"
#include "build_config.h"
#include "shell/command.h"
#include "support/temp_dir.h"

namespace hub::test {

class PackagesFixture : public BackendFixture {
 protected:
  void SetUp() override {
    devbackend::Options options = backend_options();
    options.packages_dir = std::filesystem::path(HUB_BINARY_DIR) / "packages";
    auto started = devbackend::Server::start(options);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    auth = make_auth();
    context_.auth = auth;
  }

  void sign_in(const std::string& email, const std::string& password) { ASSERT_TRUE(auth->sign_in(email, password)); }

  shell::Outcome call(const std::string& command, shell::Json args) {
    return table_.at(command)(shell::Args(command, std::move(args)), context_);
  }

  static std::string message_of(const shell::Outcome& outcome) {
    if (const auto* error = std::get_if<HubError>(&outcome)) return error->message();
    if (const auto* refusal = std::get_if<shell::Refusal>(&outcome)) return "refused: " + refusal->text;
    return "succeeded";
  }

  shell::Outcome install(const std::string& slug, const std::string& kind, const std::string& sha) {
    return call("install_product", {{"productSlug", slug}, {"productKind", kind}, {"sha256", sha}});
  }

  // download_product, then install_product with the staged file's hash.
  shell::Outcome download_and_install(const std::string& slug, const std::string& kind = "instrument") {
    shell::Outcome staged = call("download_product", {{"productSlug", slug}});
    if (!std::holds_alternative<shell::OJson>(staged)) {
      ADD_FAILURE() << slug << " did not download: " << message_of(staged);
      return staged;
    }
    return install(slug, kind, std::get<shell::OJson>(staged)["sha256"]);
  }

  // The install records of the user whose home is `home_`.
  std::filesystem::path manifest_file() const {
    return home_.path() / "Library/Application Support" / build::kAppIdentifier / "installed.json";
  }

  TempDir home_;
  FakePlatform fake_{home_.path(), platform::ToolPaths::for_this_build()};
  platform::Platform platform_ = fake_.platform();
  shell::AppContext context_{platform_};
  shell::CommandTable table_ = app::build_command_table();
};

}  // namespace hub::test
