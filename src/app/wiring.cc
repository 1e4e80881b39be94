// Placeholders for the program's handlers until the desktop services arrive.

#include "app/wiring.h"

#include "app/main_window.h"

namespace tarnwick::app {

bool handle_invoke(shell::Invocation&) { return false; }

void on_main_window_event(shell::Window&, shell::WindowEvent&) {}

Status setup_app(shell::App& app) {
  if (auto window = main_window(app)) (void)window->set_title("");
  return {};
}

}  // namespace tarnwick::app
