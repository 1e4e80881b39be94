#pragma once
// The DOM event that mirrors a vault event inside the main window's page.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick::desktop {

// window.dispatchEvent(new CustomEvent(<name as a JSON string>, { detail: <payload> }))
// The payload is written as compact JSON; object members come in ascending
// byte order of their keys (payloads are maps). Invalid UTF-8 is replaced.
std::string dom_event_script(std::string_view event_name, const nlohmann::json& payload);

// Compact JSON text of a payload, as it travels to the page.
std::string payload_text(const nlohmann::json& payload);

}  // namespace tarnwick::desktop
