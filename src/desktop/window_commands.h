#pragma once
// The five window commands of the front end's own title bar, each acting on
// the window that holds the calling web view.

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/app.h"

namespace tarnwick::desktop {

// The answer of a window command (null or a boolean) or the framework's
// error text.
using WindowCommandAnswer = std::function<void(const Result<nlohmann::json>&)>;

// Runs one of win_close, win_minimize, win_is_maximized, win_toggle_maximize
// and win_start_dragging. A toggle answers once the window manager has
// reported the new state, and the maximized question after the toggles
// called before it; the others answer at once. Main thread.
void run_window_command(std::string_view name, shell::Window& window, WindowCommandAnswer answer);

}  // namespace tarnwick::desktop
