#pragma once

// Pointer and key input for tests of windows, sent through the X display server's test extension
// so the toolkit receives it exactly as it receives a user's: the pointer moves over the widget,
// and keys go to the window under the pointer. Kept apart from the tests because the X headers
// define names (None, Bool, Status) that clash with the test framework's.

#include <gtk/gtk.h>

#include <string_view>

namespace hub::test {

// True when the toolkit's display is an X display with the test extension.
bool can_send_input();

// A click of the first button in the middle of the widget, which is inside the toplevel window.
void click(GtkWidget* window, GtkWidget* widget);

enum class Key { enter, escape, backspace, control, l };
// A key goes down, or comes up, with the pointer over the window. A key that makes the toolkit
// open an entry comes up into that entry, so a test lets it come up once the entry is there, as a
// person's finger would.
void key_down(GtkWidget* window, Key key);
void key_up(GtkWidget* window, Key key);
// Down and up.
void press(GtkWidget* window, Key key);

// Types the text (printable ASCII) key by key, with Shift where a character needs it.
void type(GtkWidget* window, std::string_view text);

}  // namespace hub::test
