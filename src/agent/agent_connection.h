#pragma once
// Serves one SSH client on the agent socket for as long as the connection
// lasts: lists the store's identities and signs with them; every other request
// gets the failure message. One request at a time; the connection ends on end
// of stream, a read or write error, or a frame length of 0 or above 256 KiB
// (checked before anything is allocated). Nothing is reported to anyone.

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

namespace tarnwick::agent {

struct AgentCore;

inline constexpr std::uint32_t kMaxAgentMessage = 262144;

enum class AgentMessage : std::uint8_t {
  kFailure = 5,
  kRequestIdentities = 11,
  kIdentitiesAnswer = 12,
  kSignRequest = 13,
  kSignResponse = 14,
};

asio::awaitable<void> serve_agent_connection(asio::local::stream_protocol::socket connection,
                                             std::string client_name, std::shared_ptr<AgentCore> core);

}  // namespace tarnwick::agent
