#include "platform/linux/main_thread.h"

namespace hub::platform::linux_impl {

void run_on_main_thread(GSourceFunc callback, gpointer data, GDestroyNotify destroy) {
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
