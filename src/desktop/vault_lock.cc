#include "desktop/vault_lock.h"

#include "agent/agent_state.h"
#include "agent/key_store.h"
#include "desktop/vault_events.h"

namespace tarnwick::desktop {

void handle_system_lock(const shell::App& app, std::string_view reason) {
  auto state = app.state<agent::AgentState>();
  if (!state) return;
  if (reason != kTrayLockReason && !state->lock_on_sleep_enabled()) return;
  agent::clear_agent_keys_blocking(*state->agent);
  emit_vault_event(app, kVaultSystemLockEvent, {{"reason", std::string(reason)}});
}

void vault_lock_on_sleep(agent::AgentState& state, bool enabled) { state.set_lock_on_sleep(enabled); }

}  // namespace tarnwick::desktop
