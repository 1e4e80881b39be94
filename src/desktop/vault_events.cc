#include "desktop/vault_events.h"

#include "desktop/main_window.h"
#include "desktop/vault_event_script.h"

namespace tarnwick::desktop {

void emit_vault_event(const shell::App& app, std::string_view event, nlohmann::json payload) {
  app.emit(std::string(event), payload);
  auto window = main_window(app);
  if (!window) return;
  (void)window->eval(dom_event_script(event, payload));
}

}  // namespace tarnwick::desktop
