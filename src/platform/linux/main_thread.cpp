#include "platform/linux/main_thread.h"

// ThreadSanitizer sees the order that this process's own locks give, but not the one that GLib's
// main-context lock gives: GLib is not instrumented, and its locks are its own. Everything the
// caller did before handing `data` over happens before the main thread runs the callback and the
// release (the source is attached and dispatched under that lock), yet the sanitizer would report
// the main thread's first touch of `data` as a race with the caller's writes that made it. Under
// ThreadSanitizer each hand-off therefore tells it that order itself, and only that order: a write
// the caller makes after the hand-off is still reported.
#if defined(__SANITIZE_THREAD__)
#define HUB_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HUB_THREAD_SANITIZER 1
#endif
#endif

#ifdef HUB_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace hub::platform::linux_impl {

#ifdef HUB_THREAD_SANITIZER
namespace {

// One hand-off: what the caller passed, and the address its order is told on.
struct HandOff {
  GSourceFunc callback;
  gpointer data;
  GDestroyNotify destroy;
};

gboolean run_handed(gpointer hand_off) {
  auto* handed = static_cast<HandOff*>(hand_off);
  __tsan_acquire(handed);
  return handed->callback(handed->data);
}

void release_handed(gpointer hand_off) {
  auto* handed = static_cast<HandOff*>(hand_off);
  __tsan_acquire(handed);
  if (handed->destroy != nullptr) handed->destroy(handed->data);
  delete handed;
}

}  // namespace
#endif

void run_on_main_thread(GSourceFunc callback, gpointer data, GDestroyNotify destroy) {
#ifdef HUB_THREAD_SANITIZER
  auto* handed = new HandOff{callback, data, destroy};
  __tsan_release(handed);
  callback = run_handed;
  data = handed;
  destroy = release_handed;
#endif
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, callback, data, destroy);
  g_source_attach(source, g_main_context_default());
  // The context holds the source from now on. Once the callback has run, the main thread destroys
  // the source, and with it drops `data` through `destroy`, before this last reference of ours can
  // be the one that frees the source.
  g_source_unref(source);
}

}  // namespace hub::platform::linux_impl
