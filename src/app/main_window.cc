// The run-event handler of the entry point.

#include "app/main_window.h"

namespace tarnwick::app {

void on_run_event(shell::App& app, shell::RunEvent& event) {
  if (event.kind == shell::RunEventKind::kReopen) show_main_window(app);
}

}  // namespace tarnwick::app
