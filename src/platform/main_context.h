#pragma once
// Work handed to the thread that runs the default GLib main context (the GTK
// main loop, "the main thread").

#include <functional>

namespace tarnwick::platform {

// Runs `work` on the thread that owns the default main context: at once when
// the calling thread owns it, otherwise from an idle source attached to it.
// Unlike g_main_context_invoke, a thread that merely manages to acquire an
// idle context never runs the work itself. Callable from any thread.
void run_on_main_context(std::function<void()> work);

}  // namespace tarnwick::platform
