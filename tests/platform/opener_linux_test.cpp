// The desktop opener against a file manager on the private session bus of scripts/with-session.sh
// that takes "show this item" and never answers, as a hung one does.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/linux_platform.h"

namespace hub::platform::linux_impl {
namespace {

constexpr const char* kInterface = R"(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="uris" direction="in"/>
      <arg type="s" name="startup_id" direction="in"/>
    </method>
  </interface>
</node>)";

// Owns the file manager's name on a connection of its own, served by a thread of its own, and
// holds every call it gets until it is destroyed.
class SilentFileManager {
 public:
  SilentFileManager() {
    std::unique_lock lock(mutex_);
    thread_ = std::thread([this] { serve(); });
    ready_.wait(lock, [&] { return state_ != State::starting; });
  }
  ~SilentFileManager() {
    if (loop_ != nullptr) {
      g_main_context_invoke(
          context_,
          +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    thread_.join();
  }
  SilentFileManager(const SilentFileManager&) = delete;
  SilentFileManager& operator=(const SilentFileManager&) = delete;

  bool serving() const { return state_ == State::serving; }
  const std::string& failure() const { return failure_; }

  // Waits, with a generous bound, until a call has come in.
  bool wait_for_call() {
    std::unique_lock lock(mutex_);
    return called_.wait_for(lock, std::chrono::seconds(60), [&] { return calls_ > 0; });
  }
  int calls() {
    std::scoped_lock lock(mutex_);
    return calls_;
  }

 private:
  enum class State { starting, serving, failed };

  void serve() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kInterface, &error);
    // A connection of its own, not the process's shared one, so the opener's calls go out through
    // the bus as another program's would.
    g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_autoptr(GDBusConnection) connection =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, &error)
                : nullptr;
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
            GDBusMethodInvocation* invocation, gpointer self) {
          auto* manager = static_cast<SilentFileManager*>(self);
          std::scoped_lock lock(manager->mutex_);
          manager->held_ = g_list_prepend(manager->held_, invocation);  // never answered while it lives
          ++manager->calls_;
          manager->called_.notify_all();
        },
        nullptr,
        nullptr,
        {}};
    guint object = 0;
    bool named = false;
    if (node != nullptr && connection != nullptr) {
      object = g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1", node->interfaces[0],
                                                 &vtable, this, nullptr, &error);
      g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      guint32 answer = 0;
      if (reply != nullptr) g_variant_get(reply, "(u)", &answer);
      named = object != 0 && answer == 1 /* primary owner */;
    }
    if (!named && error != nullptr) failure_ = error->message;
    {
      std::scoped_lock lock(mutex_);
      if (named) loop_ = g_main_loop_new(context_, FALSE);
      state_ = named ? State::serving : State::failed;
      ready_.notify_all();
    }
    if (named) g_main_loop_run(loop_);
    for (GList* l = held_; l != nullptr; l = l->next) {
      g_dbus_method_invocation_return_dbus_error(static_cast<GDBusMethodInvocation*>(l->data),
                                                 "org.freedesktop.DBus.Error.Failed", "the test is over");
    }
    g_list_free(held_);
    if (object != 0) g_dbus_connection_unregister_object(connection, object);
    if (connection != nullptr) g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable called_;
  State state_ = State::starting;
  std::string failure_;
  int calls_ = 0;
  GList* held_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// Closing the application ends a reveal that waits on a file manager at once, and opens nothing in
// its stead (the enclosing folder is not opened either); every later call ends the same way without
// reaching the bus.
TEST(DesktopOpenerTest, closing_ends_a_reveal_that_waits_on_the_file_manager_and_opens_nothing) {
  if (std::getenv("HUB_PRIVATE_SECRET_SERVICE") == nullptr) GTEST_SKIP() << "needs scripts/with-session.sh";
  SilentFileManager file_manager;
  ASSERT_TRUE(file_manager.serving()) << file_manager.failure();
  DesktopOpener opener;

  std::optional<tl::expected<void, std::string>> revealed;
  std::thread worker([&] { revealed = opener.reveal("/tmp/Kavro.vst3"); });
  ASSERT_TRUE(file_manager.wait_for_call());
  const auto closed_at = std::chrono::steady_clock::now();
  opener.close();
  worker.join();
  // The bus gives up on an unanswered call after 25 seconds; a cancelled call ends well before.
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, std::chrono::seconds(20));
  ASSERT_TRUE(revealed.has_value());
  ASSERT_FALSE(*revealed);
  EXPECT_EQ(revealed->error(), "the application is closing");

  for (const auto& later : {opener.reveal("/tmp/Kavro.vst3"), opener.open_url("https://example.com/account")}) {
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "the application is closing");
  }
  EXPECT_EQ(file_manager.calls(), 1);
}

}  // namespace
}  // namespace hub::platform::linux_impl
