// The main window helpers and the run-event handler of the entry point.

#include "app/main_window.h"

namespace tarnwick::app {

std::optional<shell::Window> main_window(const shell::App& app) {
  auto window = app.get_window("main");
  // Every window here holds exactly one web view under the window's own label.
  if (!window || window->label() != "main") return std::nullopt;
  return window;
}

void show_main_window(const shell::App& app) {
  auto window = main_window(app);
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void on_run_event(shell::App& app, shell::RunEvent& event) {
  if (event.kind == shell::RunEventKind::kReopen) show_main_window(app);
}

}  // namespace tarnwick::app
