#pragma once
// The main window: the web-view window labelled "main".

#include <optional>

#include "shell/app.h"

namespace tarnwick::desktop {

// The web-view window labelled "main", when there is one. Any thread.
std::optional<shell::Window> main_window(const shell::App& app);

// Shows, un-minimises and focuses the main window; failures are ignored.
void show_main_window(const shell::App& app);

}  // namespace tarnwick::desktop
