#pragma once
// Work handed to the thread that runs the default GLib main context (the GTK
// main loop, "the main thread").
//
// Thread-safety: safe for concurrent use.

#include <functional>

namespace tarnwick::platform {

// Runs `work` on the thread that owns the default main context: at once when
// the calling thread owns it, otherwise from an idle source attached to it, so
// it runs when the loop runs (also when it starts only later). Unlike
// g_main_context_invoke, a thread that merely manages to acquire an idle
// context never runs the work itself. Once the loop has ended for good (see
// close_main_context_handover), the work never runs: it is dropped, and with
// it whatever it holds, so a caller that waits on a promise inside it learns
// of the refusal. Callable from any thread.
void run_on_main_context(std::function<void()> work);

// The loop has ended for good: work still waiting is dropped (on the calling
// thread, which should be the main thread) and later work is dropped at once.
void close_main_context_handover();

// A new loop is going to run (tests build several applications in one
// process): work is accepted again. Hand-over starts open.
void open_main_context_handover();

}  // namespace tarnwick::platform
