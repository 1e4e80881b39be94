#pragma once
// What the program hands the shell: the command handler, the window-event
// listener, the set-up step and the run-event handler.

#include <string_view>

#include "base/result.h"
#include "shell/app.h"

namespace tarnwick::app {

// The start of the line on standard error when the shell cannot be built.
inline constexpr std::string_view kShellStartFailure = "桌面殼層啟動失敗";

// The program's own commands; false for names that are not among them.
bool handle_invoke(shell::Invocation& invocation);

// Called for every event of every window.
void on_main_window_event(shell::Window& window, shell::WindowEvent& event);

// Runs once when the application is ready, after the main window exists.
Status setup_app(shell::App& app);

// Brings the main window back when the running program is launched again;
// every other run event keeps the shell's default handling.
void on_run_event(shell::App& app, shell::RunEvent& event);

}  // namespace tarnwick::app
