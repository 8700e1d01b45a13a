// The Secret Service keychain against a real gnome-keyring. Run through scripts/with-session.sh,
// which gives the test a private D-Bus session and a throw-away keyring.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/linux/linux_platform.h"

namespace hub::platform::linux_impl {
namespace {

// Each test uses a service name of its own so the tests never see each other's items.
std::string service_for(const char* test) {
  return std::string("com.kavrolabs.hub.test.") + test;
}
constexpr const char* kAccount = "supabase-refresh-token";

// The schema the keychain files its items under, for reaching them past it. Each call gets one of
// its own, released once the call that it is passed to is over.
using Schema = std::unique_ptr<SecretSchema, decltype(&secret_schema_unref)>;
Schema generic_schema() {
  return Schema(secret_schema_new("org.freedesktop.Secret.Generic", SECRET_SCHEMA_DONT_MATCH_NAME, "service",
                                  SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr),
                secret_schema_unref);
}

bool in_private_session() {
  return std::getenv("HUB_PRIVATE_SECRET_SERVICE") != nullptr;
}

class SecretServiceKeychainTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!in_private_session()) GTEST_SKIP() << "needs scripts/with-session.sh";
  }
  SecretServiceKeychain keychain;
};

// Once the application closes, no call waits on the store any more: each one ends at once as
// cancelled, and the item stays as it was.
TEST_F(SecretServiceKeychainTest, a_closed_keychain_answers_every_call_as_cancelled) {
  const std::string service = service_for("closed");
  ASSERT_TRUE(keychain.write(service, kAccount, "kept"));
  keychain.close();
  for (const auto& failure :
       {keychain.read(service, kAccount).error(), keychain.write(service, kAccount, "replaced").error(),
        keychain.remove(service, kAccount).error()}) {
    EXPECT_TRUE(failure.starts_with("Couldn't access platform secure storage: ")) << failure;
  }
  SecretServiceKeychain open;
  auto read = open.read(service, kAccount);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "kept");
  ASSERT_TRUE(open.remove(service, kAccount));
}

TEST_F(SecretServiceKeychainTest, read_without_an_item_is_none_and_delete_succeeds) {
  const std::string service = service_for("empty");
  auto read = keychain.read(service, kAccount);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(*read);
  auto removed = keychain.remove(service, kAccount);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(*removed);
}

TEST_F(SecretServiceKeychainTest, a_second_write_replaces_the_secret) {
  const std::string service = service_for("replace");
  ASSERT_TRUE(keychain.write(service, kAccount, "first-token"));
  ASSERT_TRUE(keychain.write(service, kAccount, "second-token \xC3\xA9"));
  EXPECT_EQ(keychain.read(service, kAccount).value(), "second-token \xC3\xA9");

  // Exactly one item holds it.
  GError* error = nullptr;
  GList* items = secret_password_search_sync(generic_schema().get(), SECRET_SEARCH_ALL, nullptr, &error, "service",
                                             service.c_str(), "account", kAccount, nullptr);
  ASSERT_EQ(error, nullptr);
  EXPECT_EQ(g_list_length(items), 1u);
  g_list_free_full(items, g_object_unref);

  auto removed = keychain.remove(service, kAccount);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(keychain.read(service, kAccount).value());
}

TEST_F(SecretServiceKeychainTest, items_are_told_apart_by_service_and_account) {
  const std::string a = service_for("apart-a");
  const std::string b = service_for("apart-b");
  ASSERT_TRUE(keychain.write(a, kAccount, "token-a"));
  ASSERT_TRUE(keychain.write(b, kAccount, "token-b"));
  ASSERT_TRUE(keychain.write(a, "other-account", "token-c"));
  EXPECT_EQ(keychain.read(a, kAccount).value(), "token-a");
  EXPECT_EQ(keychain.read(b, kAccount).value(), "token-b");
  ASSERT_TRUE(keychain.remove(a, kAccount));
  EXPECT_FALSE(keychain.read(a, kAccount).value());
  EXPECT_EQ(keychain.read(b, kAccount).value(), "token-b");
  EXPECT_EQ(keychain.read(a, "other-account").value(), "token-c");
}

TEST_F(SecretServiceKeychainTest, data_that_is_not_utf8_cannot_be_read) {
  const std::string service = service_for("binary");
  const char bytes[] = {'t', 'o', 'k', static_cast<char>(0xFF), static_cast<char>(0xFE)};
  SecretValue* value = secret_value_new(bytes, sizeof bytes, "application/octet-stream");
  GError* error = nullptr;
  gboolean stored =
      secret_password_store_binary_sync(generic_schema().get(), SECRET_COLLECTION_DEFAULT, "binary", value, nullptr,
                                        &error, "service", service.c_str(), "account", kAccount, nullptr);
  secret_value_unref(value);
  ASSERT_TRUE(stored);
  auto read = keychain.read(service, kAccount);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Data is not UTF-8 encoded");
  EXPECT_TRUE(keychain.remove(service, kAccount).value());
}

// Without a secret service there is no fallback: every operation fails with the store's text.
// It runs in a fresh process because libsecret keeps its connection to the service for good.
TEST(SecretServiceKeychainWithoutService, every_operation_fails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/hub-test-bus", 1);
        SecretServiceKeychain keychain;
        auto read = keychain.read("com.kavrolabs.hub.test.none", kAccount);
        auto written = keychain.write("com.kavrolabs.hub.test.none", kAccount, "token");
        auto removed = keychain.remove("com.kavrolabs.hub.test.none", kAccount);
        bool ok = !read && !written && !removed &&
                  read.error().rfind("Couldn't access platform secure storage: ", 0) == 0 &&
                  written.error().rfind("Couldn't access platform secure storage: ", 0) == 0;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hub::platform::linux_impl
