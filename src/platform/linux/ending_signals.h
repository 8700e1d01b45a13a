#pragma once

// The signals by which a program is told from outside to end: SIGTERM (the session at logout, or
// `kill`), SIGINT (Ctrl+C in the terminal it was started from) and SIGHUP (that terminal gone).
// While the main loop runs, the first of them ends the application as closing its window does:
// its work in flight is stopped or finished and every thread has ended before the process does.
//
// Once the application is ending (a signal asked for it, or the loop has ended because the window
// closed), these signals are the system's again: the next one ends the process at once, by that
// signal, as if the application had never taken it. Whoever sends a signal to an application that
// is already ending does not want to wait for it, and the process's status then tells its parent
// (a shell, a session manager) that the signal ended it, not a normal quit.

#include <glib.h>

#include <functional>
#include <utility>
#include <vector>

namespace hub::platform::linux_impl {

class EndingSignals {
 public:
  // Takes every one of the signals whose handling is still the system's default. One that the
  // process was started with ignored (under nohup, or as a background job of a shell, which
  // ignores SIGINT) or that something else handles is left as it is. `on_first` runs once, on the
  // main thread, when the main loop dispatches the first signal taken.
  explicit EndingSignals(std::function<void()> on_first);
  ~EndingSignals();
  EndingSignals(const EndingSignals&) = delete;
  EndingSignals& operator=(const EndingSignals&) = delete;

  // Called on the main thread once the main loop has ended, before the work in flight is waited
  // for: no source is dispatched from then on, so the signals are given back to the system. One
  // that came just as the loop ended is not dispatched either; it asked for the end under way.
  void loop_ended();

 private:
  static gboolean dispatch(gpointer self);
  // Removes the sources and sets every signal taken back to the system's default handling.
  void give_back();

  std::function<void()> on_first_;
  std::vector<std::pair<int, guint>> taken_;  // each signal with its source on the main context
  bool asked_ = false;
};

}  // namespace hub::platform::linux_impl
