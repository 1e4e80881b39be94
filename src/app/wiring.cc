// The program's handlers, as the entry point hands them to the shell.

#include "app/wiring.h"

#include "app/setup_app.h"
#include "desktop/dispatcher.h"
#include "desktop/main_window.h"
#include "desktop/vault_tray.h"

namespace tarnwick::app {

bool handle_invoke(shell::Invocation& invocation) { return desktop::handle_invoke(invocation); }

void on_main_window_event(shell::Window& window, shell::WindowEvent& event) {
  desktop::on_main_window_event(window, event);
}

Status setup_app(shell::App& app) { return setup_app_with(app, system_setup_services()); }

void on_run_event(shell::App& app, shell::RunEvent& event) {
  if (event.kind == shell::RunEventKind::kReopen) desktop::show_main_window(app);
}

}  // namespace tarnwick::app
