#pragma once
// Vault events: how the native side tells the front end that the vault was
// locked ("vault-system-lock") or that a key was used ("vault-agent-used").
//
// Thread-safety: safe for concurrent use.

#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app.h"

namespace tarnwick::desktop {

inline constexpr std::string_view kVaultSystemLockEvent = "vault-system-lock";
inline constexpr std::string_view kVaultAgentUsedEvent = "vault-agent-used";

// Any thread. Emits the event to every listener, then dispatches the same
// event as a DOM CustomEvent in the main window's page. Errors are ignored.
void emit_vault_event(const shell::App& app, std::string_view event, nlohmann::json payload);

}  // namespace tarnwick::desktop
