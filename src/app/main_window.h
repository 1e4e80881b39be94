#pragma once
// The main window and the entry point's run-event handler.

#include "desktop/main_window.h"
#include "shell/app.h"

namespace tarnwick::app {

using desktop::main_window;
using desktop::show_main_window;

// Brings the main window back when the running program is launched again;
// every other run event keeps the shell's default handling.
void on_run_event(shell::App& app, shell::RunEvent& event);

}  // namespace tarnwick::app
