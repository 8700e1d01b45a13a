// The folder picker and the desktop opener on Linux: GTK's native file chooser, GIO's default
// handlers and the file manager's D-Bus interface.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/linux/linux_platform.h"
#include "platform/linux/main_thread.h"

namespace hub::platform::linux_impl {

// One pick, shared by the waiting worker and the main thread. Each side holds its own reference,
// so the main thread never touches memory that the worker has already left behind (the worker
// returns as soon as it sees `done`, which may be before the main thread is finished with the
// request).
struct PickRequest {
  std::string title;
  std::filesystem::path start;  // empty: the toolkit's own choice
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::optional<FolderPicker::Picked> result;
};

namespace {

using SharedPickRequest = std::shared_ptr<PickRequest>;

void forget_request(gpointer data) {
  delete static_cast<SharedPickRequest*>(data);
}

void forget_request_of_handler(gpointer data, GClosure*) {
  forget_request(data);
}

std::optional<FolderPicker::Picked> picked_of(GtkFileChooser* chooser, int response) {
  if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
  g_autoptr(GFile) file = gtk_file_chooser_get_file(chooser);
  if (file == nullptr) return FolderPicker::Picked{tl::unexpected(std::string("no folder was picked"))};
  g_autofree char* path = g_file_get_path(file);
  if (path == nullptr) {
    g_autofree char* uri = g_file_get_uri(file);
    return FolderPicker::Picked{tl::unexpected(std::string("it is not a local folder: ") + (uri ? uri : "?"))};
  }
  return FolderPicker::Picked{std::filesystem::path(path)};
}

gboolean release_chooser(gpointer data) {
  auto* chooser = static_cast<GtkNativeDialog*>(data);
  gtk_native_dialog_destroy(chooser);
  g_object_unref(chooser);
  return G_SOURCE_REMOVE;
}

void on_response(GtkNativeDialog* chooser, int response, gpointer data) {
  PickRequest& request = **static_cast<SharedPickRequest*>(data);
  {
    std::scoped_lock lock(request.mutex);
    // A chooser answers once for each showing; were a second answer to come, the first stands,
    // and the chooser, already on its way out, is not released a second time.
    if (request.done) return;
    request.result = picked_of(GTK_FILE_CHOOSER(chooser), response);
    request.done = true;
    request.finished.notify_one();
  }
  // The chooser is in the middle of emitting this answer, from inside the answer of the toolkit's
  // own dialog behind it, and both go on after the handlers return. They are released from the
  // loop once those emissions are over, never from inside them.
  g_idle_add(release_chooser, chooser);
}

// Opens on `start` when it is given: without a folder the toolkit shows its recent files, which
// are empty on a fresh account, and typing a path there makes it search instead of going to the
// path.
GtkFileChooserNative* new_chooser(const std::string& title, const std::filesystem::path& start) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
  return chooser;
}

gboolean show_chooser(gpointer data) {
  const SharedPickRequest& request = *static_cast<SharedPickRequest*>(data);
  {
    // The application closed while this request waited for the loop: the worker has its answer.
    std::scoped_lock lock(request->mutex);
    if (request->done) return G_SOURCE_REMOVE;
  }
  GtkFileChooserNative* chooser = new_chooser(request->title, request->start);
  g_signal_connect_data(chooser, "response", G_CALLBACK(on_response), new SharedPickRequest(request),
                        forget_request_of_handler, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return G_SOURCE_REMOVE;
}

constexpr const char* kClosing = "the application is closing";

tl::expected<void, std::string> launch_default(const char* uri, GCancellable* closing) {
  if (g_cancellable_is_cancelled(closing)) return tl::unexpected(std::string(kClosing));
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    return tl::unexpected(std::string(error ? error->message : "no application could open it"));
  }
  return {};
}

// The file manager's own interface selects the item in its folder's window. False when no file
// manager answered, or when the call was cancelled.
bool show_in_file_manager(const char* uri, GCancellable* closing) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, closing, &error);
  if (bus == nullptr) return false;
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, closing, &error);
  return reply != nullptr;
}

}  // namespace

std::optional<FolderPicker::Picked> GtkFolderPicker::pick_folder(const std::string& title,
                                                                 const std::filesystem::path& start) {
  GMainContext* main_context = g_main_context_default();
  if (g_main_context_is_owner(main_context)) {
    // Already on the main thread: waiting for the loop here would never end, so run it modally.
    GtkFileChooserNative* chooser = new_chooser(title, start);
    int response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
    auto result = picked_of(GTK_FILE_CHOOSER(chooser), response);
    g_object_unref(chooser);
    return result;
  }
  auto request = std::make_shared<PickRequest>();
  request->title = title;
  request->start = start;
  {
    std::scoped_lock lock(mutex_);
    // Once the application is closing, no loop will show the dialog: the user has left.
    if (closed_) return std::nullopt;
    waiting_.push_back(request);
  }
  // Always on the main thread, which alone may use the toolkit.
  run_on_main_thread(show_chooser, new SharedPickRequest(request), forget_request);
  std::optional<Picked> result;
  {
    std::unique_lock lock(request->mutex);
    request->finished.wait(lock, [&] { return request->done; });
    result = std::move(request->result);
  }
  std::scoped_lock lock(mutex_);
  std::erase(waiting_, request);
  return result;
}

void GtkFolderPicker::close() {
  std::scoped_lock lock(mutex_);
  closed_ = true;
  for (const auto& request : waiting_) {
    std::scoped_lock answered(request->mutex);
    // An answer the user gave stands; any other request is answered as cancelled. Its dialog, if
    // it is on screen, stays there until the process ends: the loop that would release it has
    // ended.
    if (request->done) continue;
    request->done = true;
    request->finished.notify_one();
  }
}

DesktopOpener::DesktopOpener() : closing_(g_cancellable_new()) {}

DesktopOpener::~DesktopOpener() {
  g_object_unref(closing_);
}

void DesktopOpener::close() {
  g_cancellable_cancel(closing_);
}

tl::expected<void, std::string> DesktopOpener::open_url(const std::string& url) {
  return launch_default(url.c_str(), closing_);
}

tl::expected<void, std::string> DesktopOpener::reveal(const std::filesystem::path& path) {
  g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
  g_autofree char* uri = g_file_get_uri(file);
  if (show_in_file_manager(uri, closing_)) return {};
  // Without a file manager, the enclosing folder in the default handler (nothing once closing).
  std::filesystem::path enclosing = path.has_relative_path() ? path.parent_path() : path;
  g_autoptr(GFile) folder = g_file_new_for_path(enclosing.c_str());
  g_autofree char* folder_uri = g_file_get_uri(folder);
  return launch_default(folder_uri, closing_);
}

}  // namespace hub::platform::linux_impl
