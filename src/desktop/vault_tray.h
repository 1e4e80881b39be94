#pragma once
// The tray icon that keeps the program reachable while the main window is
// hidden, and the close handler that hides the window instead of ending the
// program while the agent holds keys and the tray is shown.
//
// Thread-safety: main thread only.

#include <cstddef>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace tarnwick::agent {
struct AgentState;
}

namespace tarnwick::desktop {

inline constexpr std::string_view kTrayId = "vault";
inline constexpr std::string_view kTrayTitle = "Tarnwick保險箱";
inline constexpr std::string_view kTrayShowItem = "show";
inline constexpr std::string_view kTrayLockItem = "lock";
inline constexpr std::string_view kTrayQuitItem = "quit";
inline constexpr std::string_view kTrayShowLabel = "顯示Tarnwick";
inline constexpr std::string_view kTrayLockLabel = "鎖定保險箱";
inline constexpr std::string_view kTrayQuitLabel = "結束";

// Main thread. Builds the tray the first time it is asked with a non-zero
// key count; a failed build is silent and lets the next call try again.
void install_vault_tray(const shell::App& app, agent::AgentState& state, std::size_t key_count);

// Main thread. "show", "lock" or "quit"; any other id does nothing.
void on_tray_menu_event(shell::App& app, const std::string& item_id);

// Main thread. Starts following whether a tray host is registered, so that
// the answer is known before the first key arrives.
void watch_tray_host();

// Main thread. Whether a user can see the tray: it was built and a
// StatusNotifier host (a panel) is registered to show it. Desktops without
// such a host accept the icon and show nothing.
bool vault_tray_shown(const agent::AgentState& state);

// Main thread, every event of every window. On a close request while the
// agent holds keys and the tray is shown: keeps the window and hides it.
void on_main_window_event(shell::Window& window, shell::WindowEvent& event);

}  // namespace tarnwick::desktop
