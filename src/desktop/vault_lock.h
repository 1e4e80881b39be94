#pragma once
// Locking the vault from the native side: the screen locks, the machine is
// about to sleep, or the tray's lock item was chosen.
//
// Thread-safety: main thread only.

#include <string_view>

#include "shell/app.h"

namespace tarnwick::agent {
struct AgentState;
}

namespace tarnwick::desktop {

inline constexpr std::string_view kTrayLockReason = "tray";
inline constexpr std::string_view kScreenLockReason = "screen-lock";
inline constexpr std::string_view kSleepReason = "sleep";

// Main thread. Empties the agent's key store and then sends
// "vault-system-lock" {"reason": reason}. "tray" always locks; the other
// reasons only while the lock-on-sleep flag is on. Nothing happens before the
// agent state is registered.
void handle_system_lock(const shell::App& app, std::string_view reason);

// The command: stores `enabled` into the lock-on-sleep flag.
void vault_lock_on_sleep(agent::AgentState& state, bool enabled);

}  // namespace tarnwick::desktop
