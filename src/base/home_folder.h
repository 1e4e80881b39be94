#pragma once
// The user's home folder: HOME as raw bytes when it is set and not empty, else
// the home folder of the current user's entry in the user database (one
// getpwuid_r call, buffer sized by sysconf or 512 bytes), else nothing.

#include <optional>
#include <string>

namespace tarnwick {

std::optional<std::string> find_home_folder();

// Joins path components with exactly one '/' between them.
std::string join_path(std::string_view folder, std::string_view name);

}  // namespace tarnwick
