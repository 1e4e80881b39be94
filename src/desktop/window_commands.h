#pragma once
// The five window commands of the front end's own title bar, each acting on
// the window that holds the calling web view.

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/app.h"

namespace tarnwick::desktop {

// Runs one of win_close, win_minimize, win_is_maximized, win_toggle_maximize
// and win_start_dragging; the answer (null or a boolean) or the framework's error text.
Result<nlohmann::json> run_window_command(std::string_view name, shell::Window& window);

}  // namespace tarnwick::desktop
