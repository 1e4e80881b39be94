#include "desktop/vault_tray.h"

#include "agent/agent_state.h"
#include "agent/key_store.h"
#include "desktop/main_window.h"
#include "desktop/vault_lock.h"
#include "platform/status_notifier_host.h"

namespace tarnwick::desktop {

void install_vault_tray(const shell::App& app, agent::AgentState& state, std::size_t key_count) {
  if (key_count == 0) return;
  if (!state.claim_tray_build()) return;  // built, or a build is under way
  shell::TrayOptions options;
  options.id = std::string(kTrayId);
  options.items = {{std::string(kTrayShowItem), std::string(kTrayShowLabel)},
                   {std::string(kTrayLockItem), std::string(kTrayLockLabel)},
                   {std::string(kTrayQuitItem), std::string(kTrayQuitLabel)}};
  options.on_menu_event = on_tray_menu_event;
  if (const auto& icon = app.context().default_window_icon; !icon.rgba.empty()) options.icon = icon;
  options.title = std::string(kTrayTitle);
  if (!app.build_tray(std::move(options))) state.tray_build_failed();
}

void on_tray_menu_event(shell::App& app, const std::string& item_id) {
  if (item_id == kTrayShowItem) {
    show_main_window(app);
  } else if (item_id == kTrayLockItem) {
    handle_system_lock(app, kTrayLockReason);
  } else if (item_id == kTrayQuitItem) {
    app.exit(0);
  }
}

void watch_tray_host() { (void)platform::status_notifier_host_watch(); }

bool vault_tray_shown(const agent::AgentState& state) {
  return state.tray_is_installed() && platform::status_notifier_host_watch().host_registered();
}

void on_main_window_event(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind() != shell::WindowEventKind::kCloseRequested) return;
  auto state = window.app().state<agent::AgentState>();
  if (!state) return;
  // Never wait here: a writer holding or awaiting the lock means "close".
  auto count = agent::try_count_agent_keys(*state->agent);
  if (!count || *count == 0) return;
  if (!vault_tray_shown(*state)) return;
  event.prevent_close();
  (void)window.hide();
}

}  // namespace tarnwick::desktop
