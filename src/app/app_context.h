#pragma once
// The application's fixed configuration: build_app_context assembles it once
// at start from build-time constants and the embedded front end.

#include <memory>
#include <optional>
#include <string_view>

#include "shell/app_context.h"

namespace tarnwick::app {

// The whole configuration record; it reads nothing from disk or the
// environment.
shell::AppContext build_app_context(std::shared_ptr<const shell::EmbeddedFiles> assets);

// "major.minor.patch", then an optional "-" pre-release and "+" build part
// (dot-separated identifiers of [0-9A-Za-z-]; numbers without leading zeros).
std::optional<shell::SemanticVersion> parse_semantic_version(std::string_view text);

// The default window icon, decoded at build time from icons/32x32.png
// (defined by the generated library tarnwick_app_values).
shell::RgbaImage default_window_icon();

}  // namespace tarnwick::app
