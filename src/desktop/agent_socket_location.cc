/*
 * Builds the agent socket path from the home folder and keeps a UTF-8-readable copy beside the raw
 * path bytes.
 */
#include "desktop/agent_socket_location.h"

#include "base/home_folder.h"
#include "base/text.h"

namespace tarnwick::desktop {

AgentSocketLocation agent_socket_location(const std::optional<std::string>& home_folder) {
  std::string path = join_path(join_path(home_folder.value_or("/tmp"), ".tarnwick"), "agent.sock");
  std::string text = utf8_lossy(path);
  return {std::move(path), std::move(text)};
}

}  // namespace tarnwick::desktop
