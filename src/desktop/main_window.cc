#include "desktop/main_window.h"

namespace tarnwick::desktop {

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

}  // namespace tarnwick::desktop
