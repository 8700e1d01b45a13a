/*
 * Sends fake pointer and key input through the X test extension: point_at moves the pointer to a
 * widget's centre in screen coordinates, and clicks, keys and typed text then go to whatever lies
 * under it. Each call that sends events ends with XFlush, so they reach the server before the test
 * turns back to the toolkit. The other calls take an X display for granted, so a test checks
 * can_send_input first.
 */
#include "platform/display/user_input.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace hub::test {

namespace {

Display* x_display(GtkWidget* widget) {
  return GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(widget));
}

void point_at(GtkWidget* window, GtkWidget* widget) {
  GtkAllocation box;
  gtk_widget_get_allocation(widget, &box);
  int x = 0, y = 0, origin_x = 0, origin_y = 0;
  // The widget's centre is found in window coordinates and then shifted by the window's screen
  // origin: a 100x40 widget at (20,30) in a window at (200,100) puts the pointer at (270,150).
  gtk_widget_translate_coordinates(widget, window, box.width / 2, box.height / 2, &x, &y);
  gdk_window_get_origin(gtk_widget_get_window(window), &origin_x, &origin_y);
  XTestFakeMotionEvent(x_display(window), -1, origin_x + x, origin_y + y, CurrentTime);
}

KeySym keysym_of(Key key) {
  switch (key) {
    case Key::enter:
      return XK_Return;
    case Key::escape:
      return XK_Escape;
    case Key::backspace:
      return XK_BackSpace;
    case Key::control:
      return XK_Control_L;
    case Key::l:
      return XK_l;
  }
  return NoSymbol;
}

void send_key(GtkWidget* window, Key key, bool down) {
  // Keys go to the window under the pointer, so the pointer is moved onto the window first.
  point_at(window, window);
  Display* display = x_display(window);
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, keysym_of(key)), down ? True : False, CurrentTime);
  XFlush(display);
}

}  // namespace

bool can_send_input() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  return XTestQueryExtension(GDK_DISPLAY_XDISPLAY(display), &event_base, &error_base, &major, &minor) != 0;
}

void click(GtkWidget* window, GtkWidget* widget) {
  point_at(window, widget);
  Display* display = x_display(window);
  // Button down and up are sent back to back with no delay between them.
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
}

void key_down(GtkWidget* window, Key key) {
  send_key(window, key, true);
}

void key_up(GtkWidget* window, Key key) {
  send_key(window, key, false);
}

void press(GtkWidget* window, Key key) {
  key_down(window, key);
  key_up(window, key);
}

void type(GtkWidget* window, std::string_view text) {
  point_at(window, window);
  Display* display = x_display(window);
  KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  for (char c : text) {
    // The keysyms of printable ASCII are the characters' own codes.
    const auto keysym = static_cast<KeySym>(static_cast<unsigned char>(c));
    KeyCode code = XKeysymToKeycode(display, keysym);
    // Characters on a key's second level (capitals and the like) need Shift.
    const bool shifted =
        XkbKeycodeToKeysym(display, code, 0, 0) != keysym && XkbKeycodeToKeysym(display, code, 0, 1) == keysym;
    // For 'A', the key's first level gives 'a' and its second gives 'A', so Shift is held around
    // both events of that key.
    if (shifted) XTestFakeKeyEvent(display, shift, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(display, shift, False, CurrentTime);
  }
  XFlush(display);
}

}  // namespace hub::test
