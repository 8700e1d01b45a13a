// The toolkit's folder picker, driven as the application drives it: a worker thread asks for a
// folder while this thread runs the main loop, the dialog appears on the main thread, and the test
// answers it the ways a user can, with real pointer and key events through the display server (the
// accept button, Enter, a typed path, the cancel button, Escape, closing the window), many times
// over. CTest runs it through scripts/with-session.sh and with-display.sh beside it: a private
// session bus, a virtual display and G_DEBUG=fatal-criticals, so a critical warning of the toolkit
// ends the run as a crash would.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/display/user_input.h"
#include "platform/linux/linux_platform.h"
#include "support/temp_dir.h"
#include "support/watchdog.h"

namespace hub::platform::linux_impl {
namespace {

constexpr const char* kTitle = "Where should content be installed?";

enum class Answer {
  click_accept_on_shown_folder,     // the dialog shows the folder; a click on the accept button
  click_accept_on_selected_folder,  // the folder selected in its parent's list; a click on accept
  enter_on_shown_folder,            // the dialog shows the folder; Enter (the default button)
  enter_on_typed_path,              // the folder's path typed into the location entry; Enter
  // As a user does in the dialog as it first shows (on the start folder the application gave,
  // or on recent files without one): Ctrl+L, the path typed, then Enter.
  enter_on_path_typed_at_once,
  // The same, with a path that does not exist yet, answered with Enter.
  enter_on_missing_path_typed_at_once,
  // A path typed as above, then the cancel button at once, while the entry may still be looking
  // the path up.
  cancel_while_typed_path_is_looked_up,
  click_cancel,
  escape,
  close_window,  // as the window manager's close button does
};

bool accepts(Answer answer) {
  return answer == Answer::click_accept_on_shown_folder || answer == Answer::click_accept_on_selected_folder ||
         answer == Answer::enter_on_shown_folder || answer == Answer::enter_on_typed_path ||
         answer == Answer::enter_on_path_typed_at_once;
}

// Answers that type a path before they answer.
bool types_a_path(Answer answer) {
  return answer == Answer::enter_on_typed_path || answer == Answer::enter_on_path_typed_at_once ||
         answer == Answer::enter_on_missing_path_typed_at_once ||
         answer == Answer::cancel_while_typed_path_is_looked_up;
}

// The picker's dialog while it is on screen; none before it appears and after it was answered.
GtkWidget* shown_picker() {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    auto* widget = GTK_WIDGET(l->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_mapped(widget) &&
        g_strcmp0(gtk_window_get_title(GTK_WINDOW(widget)), kTitle) == 0) {
      found = widget;
    }
  }
  g_list_free(toplevels);
  return found;
}

int file_chooser_dialogs() {
  int count = 0;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) count += GTK_IS_FILE_CHOOSER_DIALOG(l->data) ? 1 : 0;
  g_list_free(toplevels);
  return count;
}

void collect(GtkWidget* widget, gpointer data) {
  static_cast<std::vector<GtkWidget*>*>(data)->push_back(widget);
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), collect, data);
}

std::vector<GtkWidget*> descendants(GtkWidget* dialog) {
  std::vector<GtkWidget*> all;
  gtk_container_forall(GTK_CONTAINER(dialog), collect, &all);
  return all;
}

// The entry on screen in the dialog: the location entry once it has been opened.
GtkWidget* shown_entry(GtkWidget* dialog) {
  for (GtkWidget* w : descendants(dialog))
    if (GTK_IS_ENTRY(w) && gtk_widget_get_mapped(w)) return w;
  return nullptr;
}

std::optional<std::string> chooser_filename(GtkWidget* dialog) {
  g_autofree char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

// One question to the picker and the test's answer to it. The main loop's timer plays the user:
// it waits for the dialog, points it at the folder, waits until the dialog shows that folder as
// its choice (the folder list loads in the background), then answers.
struct Round {
  Answer answer;
  std::filesystem::path folder;
  std::filesystem::path start;  // where the application opens the dialog; empty: recent files
  GMainLoop* loop = nullptr;
  int steps = 0;                                  // taken towards pointing the dialog at the folder
  std::optional<std::string> first_shown_folder;  // the dialog's folder when it first came on screen
  bool answered = false;
  gint64 answered_at = 0;                      // monotonic time of the last answer given
  std::optional<FolderPicker::Picked> result;  // the worker's, read once it has been joined
};

// Input reaches the dialog only once the display server has put it on screen, which it reports
// some time after the toolkit has mapped it.
bool on_screen(GtkWidget* dialog) {
  if (g_object_get_data(G_OBJECT(dialog), "hub-test-watched") == nullptr) {
    g_object_set_data(G_OBJECT(dialog), "hub-test-watched", GINT_TO_POINTER(1));
    g_signal_connect(dialog, "map-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                       g_object_set_data(G_OBJECT(widget), "hub-test-on-screen", GINT_TO_POINTER(1));
                       return FALSE;
                     }),
                     nullptr);
  }
  return g_object_get_data(G_OBJECT(dialog), "hub-test-on-screen") != nullptr;
}

// Whether the dialog has given its answer (the toolkit's own "response"), which the picker then
// carries to the waiting worker.
bool responded(GtkWidget* dialog) {
  if (g_object_get_data(G_OBJECT(dialog), "hub-test-response-watched") == nullptr) {
    g_object_set_data(G_OBJECT(dialog), "hub-test-response-watched", GINT_TO_POINTER(1));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* widget, int, gpointer) {
                       g_object_set_data(G_OBJECT(widget), "hub-test-responded", GINT_TO_POINTER(1));
                     }),
                     nullptr);
  }
  return g_object_get_data(G_OBJECT(dialog), "hub-test-responded") != nullptr;
}

// Takes the next step towards the dialog showing the round's folder as its choice (the folder list
// and the location entry look folders up in the background); true once it does.
bool point_at_folder(GtkWidget* dialog, Round& round) {
  const std::string folder = round.folder.string();
  switch (round.answer) {
    case Answer::click_accept_on_selected_folder:
      if (round.steps++ == 0) gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), folder.c_str());
      return chooser_filename(dialog) == folder;
    case Answer::enter_on_typed_path:
    case Answer::enter_on_path_typed_at_once:
    case Answer::enter_on_missing_path_typed_at_once:
    case Answer::cancel_while_typed_path_is_looked_up: {
      const std::string parent = round.folder.parent_path().string();
      if (round.steps == 0) {
        // A person who goes to a folder before typing.
        if (round.answer == Answer::enter_on_typed_path)
          gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), parent.c_str());
        round.steps = 1;
        return false;
      }
      if (round.steps == 1) {
        g_autofree char* shown = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
        if (round.answer == Answer::enter_on_typed_path && (shown == nullptr || shown != parent)) return false;
        // Ctrl+L opens the location entry. The keys come up, and the path is typed, once the
        // entry is there. (Typing the path's first "/" into the folder list opens the entry too,
        // but the toolkit then hands that key on to the entry before it is realized, a critical
        // warning of the toolkit's own.)
        test::key_down(dialog, test::Key::control);
        test::key_down(dialog, test::Key::l);
        round.steps = 2;
        return false;
      }
      GtkWidget* entry = shown_entry(dialog);
      if (entry == nullptr || gtk_window_get_focus(GTK_WINDOW(dialog)) != entry || !gtk_widget_get_realized(entry))
        return false;
      if (round.steps == 2) {
        test::key_up(dialog, test::Key::l);
        test::key_up(dialog, test::Key::control);
        test::type(dialog, folder);
        round.steps = 3;
        return false;
      }
      // The entry completes a folder's name with a separator once it has looked the folder up;
      // a path that does not exist is never completed.
      if (round.answer == Answer::cancel_while_typed_path_is_looked_up) return true;
      const std::string typed = gtk_entry_get_text(GTK_ENTRY(entry));
      return typed == folder || typed == folder + "/";
    }
    default:
      if (round.steps++ == 0) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
      return chooser_filename(dialog) == folder;
  }
}

// Ticks until the round ends: waits for the dialog, points it at the folder when the answer picks
// one, then answers.
gboolean play_user(gpointer data) {
  auto* round = static_cast<Round*>(data);
  GtkWidget* dialog = shown_picker();
  if (dialog == nullptr || !on_screen(dialog)) return G_SOURCE_CONTINUE;
  if (responded(dialog)) return G_SOURCE_CONTINUE;  // the rest is the picker's: the watchdog waits
  if (round->answered) {
    // An answer the dialog never took: a click or Enter while the location entry's list of
    // completions is open only closes that list, for a person too, who then answers again.
    constexpr gint64 kUnheardAfter = 1500 * G_TIME_SPAN_MILLISECOND;
    if (g_get_monotonic_time() - round->answered_at < kUnheardAfter) return G_SOURCE_CONTINUE;
    round->answered = false;
  }
  if (!round->first_shown_folder) {
    g_autofree char* shown = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    round->first_shown_folder = shown != nullptr ? shown : "";
  }
  if ((accepts(round->answer) || types_a_path(round->answer)) && !point_at_folder(dialog, *round))
    return G_SOURCE_CONTINUE;
  round->answered = true;
  round->answered_at = g_get_monotonic_time();
  switch (round->answer) {
    case Answer::click_accept_on_shown_folder:
    case Answer::click_accept_on_selected_folder:
      test::click(dialog, gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT));
      break;
    case Answer::enter_on_shown_folder:
    case Answer::enter_on_typed_path:
    case Answer::enter_on_path_typed_at_once:
    case Answer::enter_on_missing_path_typed_at_once:
      test::press(dialog, test::Key::enter);
      break;
    case Answer::click_cancel:
    case Answer::cancel_while_typed_path_is_looked_up:
      test::click(dialog, gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL));
      break;
    case Answer::escape:
      test::press(dialog, test::Key::escape);
      break;
    case Answer::close_window:
      gtk_window_close(GTK_WINDOW(dialog));
      break;
  }
  return G_SOURCE_CONTINUE;
}

gboolean quit_loop(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}

gboolean give_up(gpointer data) {
  // A picker that never answers holds its worker for good; nothing later in this process could be
  // trusted, so the run ends here.
  auto* round = static_cast<Round*>(data);
  GtkWidget* dialog = shown_picker();
  std::string state = "no dialog on screen";
  if (dialog != nullptr) {
    g_autofree char* shown = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    GtkWidget* entry = shown_entry(dialog);
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
    state = std::string("dialog on ") + (shown ? shown : "(recent)") + ", entry " +
            (entry ? std::string("\"") + gtk_entry_get_text(GTK_ENTRY(entry)) + "\"" : std::string("none")) +
            ", responded " + std::to_string(responded(dialog)) + ", focus " +
            (focus ? G_OBJECT_TYPE_NAME(focus) : "none") + ", has toplevel focus " +
            std::to_string(gtk_window_has_toplevel_focus(GTK_WINDOW(dialog)));
  }
  std::string asked;
  if (round != nullptr)
    asked = " (answer " + std::to_string(static_cast<int>(round->answer)) + ", step " + std::to_string(round->steps) +
            ", answered " + std::to_string(round->answered) + ", folder " + round->folder.string() + ")";
  std::fprintf(stderr, "the picker did not answer within 30 seconds%s; %s\n", asked.c_str(), state.c_str());
  std::abort();
}

// Lets the main loop run what the answers left queued (idle callbacks, the dialogs' own clean-up).
void settle() {
  for (int i = 0; i < 50; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(2000);
  }
}

class GtkFolderPickerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!gtk_init_check(nullptr, nullptr) || !test::can_send_input()) {
      std::fputs("no X display with the test extension: run this as CTest does (with-display.sh)\n", stderr);
      std::abort();
    }
  }

  // Asks from a worker while this thread runs the main loop, as a command does in the app. With
  // `loop_starts_later`, the worker asks while no thread runs the loop, and this thread only starts
  // it a moment later.
  std::optional<FolderPicker::Picked> ask(Answer answer, const std::filesystem::path& folder,
                                          bool loop_starts_later = false, const std::filesystem::path& start = {}) {
    Round round;
    round.answer = answer;
    round.folder = folder;
    round.start = start;
    round.loop = g_main_loop_new(nullptr, FALSE);
    guint player = g_timeout_add(5, play_user, &round);
    guint watchdog = g_timeout_add_seconds(30, give_up, &round);
    std::thread worker([&] {
      round.result = picker.pick_folder(kTitle, round.start);
      g_main_context_invoke(nullptr, quit_loop, round.loop);
    });
    if (loop_starts_later) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    g_main_loop_run(round.loop);
    worker.join();
    g_source_remove(watchdog);
    g_source_remove(player);
    g_main_loop_unref(round.loop);
    EXPECT_TRUE(round.answered) << "the picker answered before the test did";
    first_shown_folder = round.first_shown_folder.value_or("");
    return std::move(round.result);
  }

  GtkFolderPicker picker;
  test::TempDir home;
  std::string first_shown_folder;  // of the last question's dialog
};

TEST_F(GtkFolderPickerTest, every_answer_reaches_the_waiting_worker_many_times_over) {
  const std::vector<Answer> answers = {
      Answer::click_accept_on_shown_folder,
      Answer::click_cancel,
      Answer::click_accept_on_selected_folder,
      Answer::escape,
      Answer::enter_on_typed_path,
      Answer::close_window,
      Answer::enter_on_shown_folder,
  };
  constexpr int kRounds = 42;
  for (int i = 0; i < kRounds; ++i) {
    const Answer answer = answers[static_cast<size_t>(i) % answers.size()];
    const std::filesystem::path folder = home / ("Content " + std::to_string(i));
    std::filesystem::create_directory(folder);
    SCOPED_TRACE("round " + std::to_string(i));
    auto picked = ask(answer, folder);
    if (!accepts(answer)) {
      EXPECT_FALSE(picked.has_value());
      continue;
    }
    ASSERT_TRUE(picked.has_value());
    ASSERT_TRUE(picked->path.has_value()) << picked->path.error();
    EXPECT_EQ(*picked->path, folder);
  }
  // Every dialog is released once the loop has run what the answers left queued.
  settle();
  EXPECT_EQ(file_chooser_dialogs(), 0);
}

// The dialog as the application opens it, on the location's folder, and as it opens without one,
// on recent files, answered the ways a user goes on from there: a path typed at once (one that
// exists, one that does not yet) and Enter, and the cancel button while the typed path is still
// being looked up, which releases the dialog with the lookup under way.
TEST_F(GtkFolderPickerTest, a_path_typed_as_the_dialog_first_shows_is_answered_without_a_fault) {
  struct Case {
    Answer answer;
    bool on_start_folder;
    bool folder_exists;
  };
  const Case cases[] = {
      {Answer::enter_on_path_typed_at_once, true, true},
      {Answer::cancel_while_typed_path_is_looked_up, true, true},
      {Answer::cancel_while_typed_path_is_looked_up, true, false},
      {Answer::enter_on_missing_path_typed_at_once, true, false},
      // On recent files, Enter on a typed path is not an answer of the dialog (it goes on to look
      // for the text), so the person cancels.
      {Answer::cancel_while_typed_path_is_looked_up, false, true},
      {Answer::cancel_while_typed_path_is_looked_up, false, false},
  };
  const std::filesystem::path start = home / "Content";
  std::filesystem::create_directory(start);
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      const std::filesystem::path folder = home / ("Typed " + std::to_string(round) + "-" + std::to_string(i));
      if (c.folder_exists) std::filesystem::create_directory(folder);
      SCOPED_TRACE("round " + std::to_string(round) + ", case " + std::to_string(i));
      auto picked = ask(c.answer, folder, false, c.on_start_folder ? start : std::filesystem::path());
      if (c.on_start_folder) {
        EXPECT_EQ(first_shown_folder, start.string());
      }
      if (c.answer == Answer::cancel_while_typed_path_is_looked_up) {
        EXPECT_FALSE(picked.has_value());
      } else if (c.answer == Answer::enter_on_path_typed_at_once && c.on_start_folder) {
        ASSERT_TRUE(picked.has_value());
        ASSERT_TRUE(picked->path.has_value()) << picked->path.error();
        EXPECT_EQ(*picked->path, folder);
      }
      settle();
    }
  }
  EXPECT_EQ(file_chooser_dialogs(), 0);
}

// Calls `hook` on every emission of the signal `name` of `type` while it lives.
class EmissionHook {
 public:
  EmissionHook(GType type, const char* name, GSignalEmissionHook hook)
      // A signal is only found once its class exists, which no object may have made yet.
      : class_(g_type_class_ref(type)),
        signal_(g_signal_lookup(name, type)),
        hook_(g_signal_add_emission_hook(signal_, 0, hook, nullptr, nullptr)) {}
  ~EmissionHook() {
    g_signal_remove_emission_hook(signal_, hook_);
    g_type_class_unref(class_);
  }
  EmissionHook(const EmissionHook&) = delete;
  EmissionHook& operator=(const EmissionHook&) = delete;

 private:
  gpointer class_;
  guint signal_;
  gulong hook_;
};

// The chooser answers a second time, the other way round (accept after cancel, cancel after
// accept), once its first answer is over but before anything the first answer queued at a lower
// priority (such as the chooser's release) has run.
gboolean answer_again(gpointer data) {
  auto* chooser = static_cast<GtkNativeDialog*>(data);
  const int first = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(chooser), "hub-test-first-answer"));
  g_signal_emit_by_name(chooser, "response", first == GTK_RESPONSE_ACCEPT ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
  g_object_unref(chooser);
  return G_SOURCE_REMOVE;
}

gboolean answer_twice(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* chooser = G_OBJECT(g_value_get_object(&params[0]));
  if (g_object_get_data(chooser, "hub-test-answered") != nullptr) return TRUE;
  g_object_set_data(chooser, "hub-test-answered", GINT_TO_POINTER(1));
  g_object_set_data(chooser, "hub-test-first-answer", GINT_TO_POINTER(g_value_get_int(&params[1])));
  g_idle_add_full(G_PRIORITY_HIGH_IDLE, answer_again, g_object_ref(chooser), nullptr);
  return TRUE;
}

// A chooser that answered goes on its way out; a second answer of the same chooser changes
// neither what the waiting worker got nor how often the chooser is released.
TEST_F(GtkFolderPickerTest, a_second_answer_of_one_chooser_leaves_the_first_standing) {
  const EmissionHook hook(GTK_TYPE_NATIVE_DIALOG, "response", answer_twice);
  const std::filesystem::path folder = home / "Content";
  std::filesystem::create_directory(folder);
  for (Answer answer : {Answer::click_accept_on_shown_folder, Answer::click_cancel, Answer::escape}) {
    auto picked = ask(answer, folder);
    ASSERT_EQ(picked.has_value(), accepts(answer));
    if (picked) {
      ASSERT_TRUE(picked->path.has_value()) << picked->path.error();
      EXPECT_EQ(*picked->path, folder);
    }
    settle();
  }
  EXPECT_EQ(file_chooser_dialogs(), 0);
}

// The thread that last showed a file chooser dialog.
std::atomic<GThread*> dialog_shown_by{nullptr};

gboolean note_thread_showing_dialog(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  if (GTK_IS_FILE_CHOOSER_DIALOG(g_value_get_object(&params[0]))) dialog_shown_by.store(g_thread_self());
  return TRUE;
}

// The toolkit may only be used from the main thread. A worker that asks while no thread runs the
// main loop (while the application starts or ends) leaves the dialog to the main thread all the
// same, instead of building it itself.
TEST_F(GtkFolderPickerTest, the_dialog_is_made_on_the_main_thread_even_when_the_loop_starts_after_the_question) {
  const EmissionHook hook(GTK_TYPE_WIDGET, "show", note_thread_showing_dialog);
  const std::filesystem::path folder = home / "Content";
  std::filesystem::create_directory(folder);
  for (Answer answer : {Answer::click_cancel, Answer::click_accept_on_shown_folder}) {
    dialog_shown_by.store(nullptr);
    auto picked = ask(answer, folder, /*loop_starts_later=*/true);
    EXPECT_EQ(dialog_shown_by.load(), g_thread_self()) << "the asking worker built the dialog itself";
    EXPECT_EQ(picked.has_value(), accepts(answer));
  }
  settle();
  EXPECT_EQ(file_chooser_dialogs(), 0);
}

}  // namespace
}  // namespace hub::platform::linux_impl

namespace hub::platform::linux_impl {
namespace {

// When the application closes, a worker still waiting for a pick is answered "cancelled" at once,
// and so is every later question: no loop is left to show a dialog or carry the user's answer.
TEST_F(GtkFolderPickerTest, closing_answers_a_waiting_question_and_every_later_one_as_cancelled) {
  std::optional<FolderPicker::Picked> result{FolderPicker::Picked{std::filesystem::path("/not answered")}};
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    result = picker.pick_folder(kTitle, home.path());
    returned = true;
  });
  guint watchdog = g_timeout_add_seconds(30, give_up, nullptr);
  while (shown_picker() == nullptr) g_main_context_iteration(nullptr, TRUE);
  EXPECT_FALSE(returned.load());
  g_source_remove(watchdog);
  // No loop runs from here on, so a timer of the loop could not bound the waits below.
  const test::Watchdog answers("the closed picker's answers", std::chrono::seconds(30));
  // The loop has ended, as it has when the window closes.
  picker.close();
  worker.join();
  EXPECT_FALSE(result.has_value());
  EXPECT_FALSE(picker.pick_folder(kTitle, home.path()).has_value());
  gtk_widget_destroy(shown_picker());
  settle();
}

}  // namespace
}  // namespace hub::platform::linux_impl
