#pragma once

// The one way to reach the toolkit's thread from another: a source attached to the default main
// context, which only the main thread's loop dispatches.
//
// Never g_main_context_invoke: it runs the function on the calling thread itself whenever no
// thread owns the context at that moment, and the main thread gives the context up between two
// iterations of its loop (g_application_run iterates that way), while the application starts and
// once it ends. GTK, WebKit and JavaScriptCore may only be used from the main thread, including
// taking and dropping references on their objects.

#include <glib.h>

namespace hub::platform::linux_impl {

// Runs `callback(data)` once on the main thread, at the default priority, then `destroy(data)`
// there too (when given). May be called from any thread. When the loop has ended for good, neither
// runs.
void run_on_main_thread(GSourceFunc callback, gpointer data, GDestroyNotify destroy);

}  // namespace hub::platform::linux_impl
