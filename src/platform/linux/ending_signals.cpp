#include "platform/linux/ending_signals.h"

#include <glib-unix.h>
#include <signal.h>

#include <array>

namespace hub::platform::linux_impl {

namespace {

constexpr std::array kEndingSignals{SIGTERM, SIGINT, SIGHUP};

bool handled_by_default(int signo) {
  struct sigaction current {};
  if (::sigaction(signo, nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
}

void handle_by_default(int signo) {
  struct sigaction system {};
  system.sa_handler = SIG_DFL;
  sigemptyset(&system.sa_mask);
  ::sigaction(signo, &system, nullptr);
}

}  // namespace

EndingSignals::EndingSignals(std::function<void()> on_first) : on_first_(std::move(on_first)) {
  // The source takes the signal at once, not only once the loop runs: a signal during the rest of
  // the start waits for the loop instead of ending the process.
  for (const int signo : kEndingSignals) {
    if (handled_by_default(signo)) taken_.emplace_back(signo, g_unix_signal_add(signo, dispatch, this));
  }
}

EndingSignals::~EndingSignals() {
  give_back();
}

gboolean EndingSignals::dispatch(gpointer data) {
  auto* self = static_cast<EndingSignals*>(data);
  // Signals that arrived together are dispatched together, and ask for one end; any that comes
  // after the first is dispatched finds the system's handling.
  if (!self->asked_) {
    self->asked_ = true;
    self->give_back();
    self->on_first_();
  }
  return G_SOURCE_REMOVE;
}

void EndingSignals::loop_ended() {
  give_back();
}

void EndingSignals::give_back() {
  for (auto& [signo, source] : taken_) {
    if (source == 0) continue;
    g_source_remove(source);
    source = 0;
    // GLib gives the default back itself when the last source of a signal goes; set here all the
    // same, so that ending at the next signal does not hang on a detail of the library.
    handle_by_default(signo);
  }
}

}  // namespace hub::platform::linux_impl
