#pragma once
// The main window and the entry point's run-event handler.

#include <optional>

#include "shell/app.h"

namespace tarnwick::app {

// The web-view window labelled "main", when there is one.
std::optional<shell::Window> main_window(const shell::App& app);

// Shows, un-minimises and focuses the main window; failures are ignored.
void show_main_window(const shell::App& app);

// Brings the main window back when the running program is launched again;
// every other run event keeps the shell's default handling.
void on_run_event(shell::App& app, shell::RunEvent& event);

}  // namespace tarnwick::app
