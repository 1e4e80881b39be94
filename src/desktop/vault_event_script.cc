#include "desktop/vault_event_script.h"

#include "shell/bridge_protocol.h"

namespace tarnwick::desktop {

std::string payload_text(const nlohmann::json& payload) { return shell::json_text(payload); }

std::string dom_event_script(std::string_view event_name, const nlohmann::json& payload) {
  return "window.dispatchEvent(new CustomEvent(" + payload_text(nlohmann::json(std::string(event_name))) +
         ", { detail: " + payload_text(payload) + " }))";
}

}  // namespace tarnwick::desktop
