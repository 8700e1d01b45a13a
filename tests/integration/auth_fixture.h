#pragma once

// The development backend in-process on a free port, and an Auth that reaches it the way a
// development build does: BACKEND_URL unchanged, its host connected to the loopback port, the
// development authority trusted. The Hub's clock is the test's to move; the keychain is in memory.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "auth/keychain.h"
#include "devbackend/server.h"
#include "support/fake_platform.h"

namespace hub::test {

inline constexpr const char* kDemoEmail = "demo@kavrolabs.test";
inline constexpr const char* kDemoPassword = "kavro-demo-2026";

inline devbackend::Options backend_options() {
  devbackend::Options options;
  options.certs_dir = std::string(HUB_BINARY_DIR) + "/devcerts";
  options.data_file = std::string(HUB_SOURCE_DIR) + "/devbackend/data/demo.json";
  return options;
}

class BackendFixture : public testing::Test {
 protected:
  void SetUp() override {
    auto started = devbackend::Server::start(backend_options());
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    auth = make_auth();
  }

  http::BackendSettings settings() const {
    return http::BackendSettings{server->base_url(), devbackend::kDevApiKey,
                                 std::string(HUB_BINARY_DIR) + "/devcerts/ca.pem",
                                 "127.0.0.1:" + std::to_string(server->port())};
  }

  // Another Auth on the same keychain: the Hub as it starts again.
  std::shared_ptr<auth::Auth> make_auth() {
    auth::Auth::Options options;
    options.backend = settings();
    options.now = [this] { return clock.load(); };
    auto made = auth::Auth::create(keychain, options);
    EXPECT_TRUE(made);
    return *made;
  }

  std::optional<std::string> stored() const {
    return keychain.item(auth::keychain_service(), std::string(auth::kKeychainAccount));
  }

  // The requests the backend received on `path` (and with `query_part` in the query).
  std::vector<devbackend::ReceivedRequest> received(const std::string& path, const std::string& query_part = "") const {
    std::vector<devbackend::ReceivedRequest> out;
    for (auto& r : server->requests()) {
      if (r.path == path && r.query.find(query_part) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  bool keychain_write_for_test(const std::string& token) {
    return keychain.write(auth::keychain_service(), std::string(auth::kKeychainAccount), token).has_value();
  }
  size_t refreshes() const { return received("/auth/v1/token", "grant_type=refresh_token").size(); }

  std::unique_ptr<devbackend::Server> server;
  MemoryKeychain keychain;
  std::atomic<int64_t> clock{auth::system_now()};
  std::shared_ptr<auth::Auth> auth;
};

}  // namespace hub::test
