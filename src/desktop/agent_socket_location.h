#pragma once
// Where the agent listens: "<home>/.tarnwick/agent.sock", with "/tmp" standing
// in for a missing home folder.

#include <optional>
#include <string>

namespace tarnwick::desktop {

struct AgentSocketLocation {
  std::string path;  // the exact bytes the agent binds
  std::string text;  // the path read as UTF-8, invalid sequences as U+FFFD
};

AgentSocketLocation agent_socket_location(const std::optional<std::string>& home_folder);

}  // namespace tarnwick::desktop
