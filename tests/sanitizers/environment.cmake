# The sanitizers' settings for the tests of a build configured with HUB_SANITIZE. CTest includes
# this file before it runs any test, so every test and every process a test starts inherits them;
# a test that needs other settings appends its own (ENVIRONMENT_MODIFICATION in tests/).
#
# A finding fails the test that ran into it: AddressSanitizer and UndefinedBehaviorSanitizer stop
# the process at the first one, LeakSanitizer makes it exit with an error at its end, and
# ThreadSanitizer, which goes on to report every race it sees, exits with 66 at the end.

set(ENV{ASAN_OPTIONS} "detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1")
set(ENV{UBSAN_OPTIONS} "halt_on_error=1:print_stacktrace=1")
set(ENV{LSAN_OPTIONS} "suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp")
set(ENV{TSAN_OPTIONS} "suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp:second_deadlock_stack=1")
# GLib's slice allocator would hide its objects' frees from AddressSanitizer.
set(ENV{G_SLICE} "always-malloc")
# The app's web view runs JavaScriptCore in the app's own process, whose collector stops a thread
# with a signal and waits for the thread's handler to answer, and resumes it with a second one.
# ThreadSanitizer holds an asynchronous signal back until the thread next enters one of its
# interceptors, which breaks that exchange: the collector waits for a handler that never runs, the
# main thread for the collector, and the app hangs for good. A signal that the sanitizer takes as
# synchronous (SIGSYS, which nothing else in the app uses) reaches the handler at once.
if(HUB_SANITIZE MATCHES "thread")
  set(ENV{JSC_SIGNAL_FOR_GC} "31")
endif()
