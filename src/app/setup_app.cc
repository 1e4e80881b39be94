#include "app/setup_app.h"

#include <filesystem>

#include "agent/agent_server.h"
#include "agent/agent_state.h"
#include "base/home_folder.h"
#include "desktop/agent_socket_location.h"
#include "desktop/desktop_hooks.h"
#include "desktop/main_window.h"
#include "desktop/vault_lock.h"
#include "desktop/vault_tray.h"

namespace tarnwick::app {

SetupServices system_setup_services() {
  return {&platform::distributed_notification_center(), &platform::workspace_notification_center(),
          platform::make_polkit_owner_authentication()};
}

Status setup_app_with(shell::App& app, const SetupServices& services) {
  auto hooks = std::make_shared<desktop::DesktopAgentHooks>(app, services.owner_authentication);
  auto core = std::make_shared<agent::AgentCore>(std::move(hooks));
  auto location = desktop::agent_socket_location(find_home_folder());
  // Registered only below, so nobody sees it before it is complete.
  auto state = std::make_shared<agent::AgentState>(location.text, core);
  // A thread that cannot start is ignored: the commands still load and clear
  // keys, and the status reports that the agent does not run.
  (void)agent::start_agent_thread(std::filesystem::path(location.path), core, state->running);
  app.manage(state);  // a state registered before stays
  desktop::watch_tray_host();

  services.distributed->add_observer(std::string(platform::kScreenIsLockedNotification),
                                     [app] { desktop::handle_system_lock(app, desktop::kScreenLockReason); });
  services.workspace->add_observer(std::string(platform::kWillSleepNotification),
                                   [app] { desktop::handle_system_lock(app, desktop::kSleepReason); });

  if (auto window = desktop::main_window(app)) (void)window->set_title("");
  return {};
}

}  // namespace tarnwick::app
