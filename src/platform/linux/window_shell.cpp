#include "platform/linux/window_shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app_config.h"
#include "build_config.h"
#include "platform/linux/ending_signals.h"
#include "platform/linux/main_thread.h"
#include "shell/asset_server.h"
#include "support/json.h"
#include "support/log.h"
#include "support/semver.h"

namespace hub::platform::linux_impl {

struct WindowShell::State {
  shell::EmbeddedAssets assets;
  ShellOptions options;
  std::function<Result<void>()> setup_hook;
  shell::Bridge* bridge = nullptr;
  shell::EventRegistry* events = nullptr;
  shell::EventQueue event_queue;  // events emitted and not yet handed to the page

  GtkApplication* application = nullptr;
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool started = false;
  // A signal asked the application to end before its window was made: the start makes none.
  bool ended_before_start = false;
  int exit_status = 0;
  std::string program;
  SoupSession* development_server = nullptr;  // only while the page comes from the development server
  std::atomic<bool> restart_requested{false};
  // What runs once the loop has ended, before the process ends or is replaced: it stops the work
  // in flight and waits for every worker.
  std::function<void()> quit_hook;
  // Set once the loop has ended: a worker waiting in restart() may go on.
  std::mutex ending_mutex;
  std::condition_variable ending_now;
  bool ending = false;
  // SIGTERM, SIGINT and SIGHUP, which close the window as its close button does.
  std::unique_ptr<EndingSignals> signals;
};

namespace {

constexpr const char* kMessageChannel = "hub";

bool is_page_uri(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  std::string prefix = std::string(shell::kPageOrigin) + "/";
  return u.starts_with(prefix) || u == shell::kPageOrigin;
}

// One request for a page file on its way to the development server and back.
struct RelayedRequest {
  WebKitURISchemeRequest* request;
  SoupMessage* message;
};

void finish_relay(GObject* session, GAsyncResult* result, gpointer data) {
  auto* relay = static_cast<RelayedRequest*>(data);
  GError* error = nullptr;
  GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(session), result, &error);
  if (body == nullptr) {
    support::log_hub(
        fmt::format("the development server at {} did not answer: {}", config::kDevelopmentServerUrl, error->message));
    webkit_uri_scheme_request_finish_error(relay->request, error);
    g_error_free(error);
  } else {
    SoupMessageHeaders* received = soup_message_get_response_headers(relay->message);
    const char* type = soup_message_headers_get_one(received, "Content-Type");
    const char* cache = soup_message_headers_get_one(received, "Cache-Control");
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, soup_message_get_status(relay->message),
                                          soup_message_get_reason_phrase(relay->message));
    if (type != nullptr) webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (cache != nullptr) soup_message_headers_append(headers, "Cache-Control", cache);
    for (const auto& [name, value] : shell::development_headers(type != nullptr ? type : ""))
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(relay->request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
  }
  g_object_unref(relay->message);
  g_object_unref(relay->request);
  delete relay;
}

// Fetches the page file from the development server; the answer arrives on the main loop.
void relay_to_development_server(WindowShell::State* state, WebKitURISchemeRequest* request) {
  std::optional<std::string> address = shell::development_server_address(webkit_uri_scheme_request_get_uri(request));
  SoupMessage* message = address ? soup_message_new("GET", address->c_str()) : nullptr;
  if (message == nullptr) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "not a page address");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  if (state->development_server == nullptr) state->development_server = soup_session_new();
  g_object_ref(request);
  soup_session_send_and_read_async(state->development_server, message, G_PRIORITY_DEFAULT, nullptr, finish_relay,
                                   new RelayedRequest{request, message});
}

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<WindowShell::State*>(data);
  if (state->options.development_server) {
    relay_to_development_server(state, request);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  shell::ServedFile file = shell::serve_page_file(state->assets, path ? path : "/");
  GBytes* bytes = g_bytes_new(file.body.data(), file.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file.body.size()));
  webkit_uri_scheme_response_set_content_type(response, file.content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : file.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Refuses every navigation that would leave the application's own page, in any frame, and every
// new window.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (!is_page_uri(uri) && g_strcmp0(uri, "about:blank") != 0) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;  // the default: allow
}

// Events are collected for this long before they go to the page together: a download sends one
// every 256 KiB, thousands a second on a fast line, and each evaluation costs the web process far
// more than the few bytes of the event. A frame's time is too short for anyone to see the delay.
constexpr guint kEventBatchMilliseconds = 16;

// Hands every waiting event to the page in one evaluation. Main thread only.
void deliver_events(WindowShell::State* state) {
  std::string script = state->event_queue.take();
  if (script.empty() || state->view == nullptr) return;
  webkit_web_view_evaluate_javascript(state->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

gboolean deliver_events_later(gpointer data) {
  deliver_events(static_cast<WindowShell::State*>(data));
  return G_SOURCE_REMOVE;
}

struct PendingReply {
  WindowShell::State* state;
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::string text;
};

gboolean deliver_reply(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  // Events sent before the command answered reach the page before its answer does, as they
  // would without the batching: a download's last progress event comes before its result.
  deliver_events(pending->state);
  JSCValue* value = jsc_value_new_string(pending->js, pending->text.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  return G_SOURCE_REMOVE;
}

void free_reply(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->js);
  delete pending;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<WindowShell::State*>(data);
  // The whole string, zero bytes included: cut at the first one, a message with text after its
  // value would read as valid.
  std::string message;
  if (jsc_value_is_string(value)) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (text != nullptr) message.assign(text, size);
    g_bytes_unref(bytes);
  }
  shell::Caller caller{std::string(config::kMainWindow.label),
                       state->view != nullptr && is_page_uri(webkit_web_view_get_uri(state->view))};
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  // Called on a worker: the reply and its context are only touched, released included, once the
  // main thread runs the source.
  auto respond = [state, reply, js](shell::Answer answer) {
    auto* pending = new PendingReply{state, reply, js, shell::reply_text(answer)};
    run_on_main_thread(deliver_reply, pending, free_reply);
  };
  if (state->bridge == nullptr) {
    respond(shell::Answer{false, "\"the application is not ready\""});
    return TRUE;
  }
  state->bridge->handle(message, caller, std::move(respond));
  return TRUE;
}

WebKitWebView* make_view(WindowShell::State* state) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string bridge_source(state->assets.bridge_script);
  WebKitUserScript* script = webkit_user_script_new(bridge_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageChannel, nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::hub", G_CALLBACK(on_script_message), state);

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state->context, "user-content-manager", ucm,
                                   "is-controlled-by-automation", state->options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, build::kDevelopmentBuild);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_zoom_text_only(settings, FALSE);
  if (g_getenv("HUB_PAGE_CONSOLE") != nullptr)
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), state);
  return view;
}

void raise_main_window(WindowShell::State* state) {
  if (state->window == nullptr) return;
  gtk_window_deiconify(GTK_WINDOW(state->window));
  gtk_widget_show(state->window);
  gtk_window_present(GTK_WINDOW(state->window));
}

// What SIGTERM, SIGINT and SIGHUP do, on the main thread: the window goes as when it is closed, and
// with it the loop ends. Before the window is made, the start makes none and the loop ends at once;
// after it has gone, the loop is ending already.
void close_for_a_signal(WindowShell::State* state) {
  if (state->window != nullptr) {
    gtk_widget_destroy(state->window);
  } else if (!state->started) {
    state->ended_before_start = true;
  }
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* state = static_cast<WindowShell::State*>(data);
  state->window = nullptr;
  state->view = nullptr;
}

void set_window_icon(GtkWindow* window, std::span<const unsigned char> png) {
  if (png.empty()) return;
  GInputStream* stream = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  if (icon == nullptr) return;
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
}

void create_main_window(WindowShell::State* state) {
  const auto& w = config::kMainWindow;
  state->window = gtk_application_window_new(state->application);
  gtk_window_set_title(GTK_WINDOW(state->window), std::string(w.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(state->window), static_cast<int>(w.width), static_cast<int>(w.height));
  gtk_window_set_resizable(GTK_WINDOW(state->window), w.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(GTK_WINDOW(state->window), w.decorations ? TRUE : FALSE);
  gtk_window_set_deletable(GTK_WINDOW(state->window), w.closable ? TRUE : FALSE);
  set_window_icon(GTK_WINDOW(state->window), state->assets.window_icon);
  state->view = make_view(state);
  gtk_container_add(GTK_CONTAINER(state->window), GTK_WIDGET(state->view));
  g_signal_connect(state->window, "destroy", G_CALLBACK(on_window_destroyed), state);
  // The view asks for its close while it emits "close", and destroying the window would destroy the
  // view inside its own signal; closing the window goes through the loop, after the emission.
  g_signal_connect_swapped(state->view, "close", G_CALLBACK(gtk_window_close), state->window);
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* state = static_cast<WindowShell::State*>(data);
  if (state->view == nullptr) {
    create_main_window(state);
    std::string start = std::string(shell::kPageOrigin) + "/index.html";
    webkit_web_view_load_uri(state->view, start.c_str());
    gtk_widget_show_all(state->window);
  }
  return state->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "kavro-hub");
  const auto version = support::SemanticVersion::parse(config::version()).value_or(support::SemanticVersion{});
  webkit_application_info_set_version(info, static_cast<guint64>(version.major), static_cast<guint64>(version.minor),
                                      static_cast<guint64>(version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

void on_activate(GApplication*, gpointer data) {
  auto* state = static_cast<WindowShell::State*>(data);
  if (state->started) {
    // A second launch was handed over to this instance.
    raise_main_window(state);
    return;
  }
  state->started = true;
  // No window holds the application, so the loop ends as soon as it begins.
  if (state->ended_before_start) return;

  state->context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(state->context, std::string(shell::kPageScheme).c_str(), serve_scheme_request,
                                         state, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(shell::kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(shell::kPageScheme).c_str());
  if (state->options.automation) {
    webkit_web_context_set_automation_allowed(state->context, TRUE);
    g_signal_connect(state->context, "automation-started", G_CALLBACK(on_automation_started), state);
  }

  create_main_window(state);
  if (state->setup_hook) {
    Result<void> setup = state->setup_hook();
    if (!setup) {
      support::log_line(fmt::format("error while running the application: setup failed: {}", setup.error().message()));
      state->exit_status = 101;
      g_application_quit(G_APPLICATION(state->application));
      return;
    }
  }
  std::string start = std::string(shell::kPageOrigin) + "/index.html";
  webkit_web_view_load_uri(state->view, start.c_str());
  gtk_widget_show_all(state->window);
}

// The one fatal line of a shell that cannot run, and the status every failed start-up ends with.
int failed_to_run(std::string_view reason) {
  support::log_hub(fmt::format("error while running the application: {}", reason));
  return 101;
}

gboolean quit_for_restart(gpointer data) {
  auto* state = static_cast<WindowShell::State*>(data);
  g_application_quit(G_APPLICATION(state->application));
  return G_SOURCE_REMOVE;
}

void release_bus_connection(GObject*, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_finish(result, &error);
  // Without a session bus the registration reports the failure itself.
  g_clear_error(&error);
  if (connection != nullptr) g_object_unref(connection);
}

// Replaces this process with a fresh start of the executable; returns only when that fails.
void start_again(const ShellOptions& options) {
  std::vector<std::string> arguments = options.arguments;
  if (arguments.empty()) arguments.push_back(options.executable.string());
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(options.executable.c_str(), argv.data());
  support::log_hub(fmt::format("could not restart: {}", g_strerror(errno)));
}

}  // namespace

WindowShell::WindowShell(shell::EmbeddedAssets assets, ShellOptions options) : state_(std::make_unique<State>()) {
  state_->assets = assets;
  state_->options = options;
  state_->signals = std::make_unique<EndingSignals>([state = state_.get()] { close_for_a_signal(state); });
}

WindowShell::~WindowShell() {
  if (state_->development_server != nullptr) g_object_unref(state_->development_server);
  if (state_->application != nullptr) g_object_unref(state_->application);
}

void WindowShell::set_setup_hook(std::function<Result<void>()> hook) {
  state_->setup_hook = std::move(hook);
}

void WindowShell::set_quit_hook(std::function<void()> hook) {
  state_->quit_hook = std::move(hook);
}

void WindowShell::set_bridge(shell::Bridge* bridge, shell::EventRegistry* events) {
  state_->bridge = bridge;
  state_->events = events;
}

int WindowShell::run(const std::string& program) {
  state_->program = program;
  // The session bus connection that registering waits for is opened beside the toolkit's start:
  // the registration below then finds it ready.
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, release_bus_connection, nullptr);
  // The application's own start-up would end the process itself, with the toolkit's status, when
  // there is no display to open; the display is opened here first so that the failure ends the
  // process as every failed start-up does.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = gdk_get_display_arg_name();
    if (display == nullptr) display = g_getenv("DISPLAY");
    return failed_to_run(fmt::format("cannot open display: {}", display != nullptr ? display : ""));
  }
  GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
  if (state_->options.automation) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  state_->application = gtk_application_new(build::kAppIdentifier, flags);
  g_signal_connect(state_->application, "activate", G_CALLBACK(on_activate), state_.get());
  // Registering is the part of the run that can fail (the application's name on the session bus);
  // done here, its error is ours to report rather than the toolkit's.
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(state_->application), nullptr, &error)) {
    std::string reason = error != nullptr ? error->message : "the application could not be registered";
    g_clear_error(&error);
    return failed_to_run(reason);
  }
  // The Hub's own options are not the toolkit's: hand it the program name alone.
  char* argv[] = {state_->program.data(), nullptr};
  int status = g_application_run(G_APPLICATION(state_->application), 1, argv);
  state_->signals->loop_ended();
  {
    std::scoped_lock lock(state_->ending_mutex);
    state_->ending = true;
    state_->ending_now.notify_all();
  }
  // No library may be torn down, nor the process replaced, under a live worker.
  if (state_->quit_hook) state_->quit_hook();
  // When the loop has ended, the application has also given up its name on the session bus, so
  // the new start becomes the single instance instead of handing itself over to this process.
  if (state_->restart_requested.load()) {
    if (state_->options.executable.empty()) {
      support::log_hub("could not restart: the executable's path is unknown");
    } else {
      start_again(state_->options);
    }
  }
  return state_->exit_status != 0 ? state_->exit_status : status;
}

void WindowShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  if (state_->events == nullptr) return;
  std::string name(event);
  auto listeners = state_->events->listeners(name);
  if (listeners.empty()) return;
  std::string payload_json = json::dump_compact(payload);
  bool schedule = false;
  for (const auto& l : listeners) {
    schedule = state_->event_queue.push(shell::event_delivery_script(l.handler, name, l.id, payload_json)) || schedule;
  }
  // The source holds only the state, which outlives the event loop; a delivery that an answer
  // already made leaves this one nothing to do.
  if (schedule)
    g_timeout_add_full(G_PRIORITY_DEFAULT, kEventBatchMilliseconds, deliver_events_later, state_.get(), nullptr);
}

void WindowShell::restart() {
  // The application ends through its normal exit: the event loop stops, and run() then starts
  // the executable (an update may have replaced it) in this process's place.
  state_->restart_requested.store(true);
  run_on_main_thread(quit_for_restart, state_.get(), nullptr);
  // The worker goes on once the loop has ended, so that it can end like every other before the
  // process is replaced; its call is never answered, as the loop that would answer it is over.
  std::unique_lock lock(state_->ending_mutex);
  state_->ending_now.wait(lock, [this] { return state_->ending; });
}

}  // namespace hub::platform::linux_impl
