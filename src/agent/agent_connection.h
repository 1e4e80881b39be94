#pragma once
// Serves one SSH client on the agent socket for as long as the connection
// lasts: lists the store's identities and signs with them; every other request
// gets the failure message. One request at a time; the connection ends on end
// of stream, a read or write error, a frame length of 0 or above 256 KiB
// (checked before anything is allocated), a frame that stalls, or when the
// server takes its slot for a new client. Nothing is reported to anyone.
//
// A connection may wait for its next request as long as it likes, but once
// the first byte of a request has arrived the whole frame must follow within
// the stall limit, and a reply must be taken by the client within it too: a
// client cannot hold the agent's buffers or its slot by sending or reading
// slowly. The request buffer grows only as bytes arrive, so an announced
// length costs nothing until the bytes are there.
//
// The coroutine must run on a strand of its own (or a one-thread runtime):
// the stall timer and the socket wait race inside it.
//
// Thread-safety: one connection belongs to its coroutine; connections run on
// the workers at once and share only the core and the slots, which guard
// themselves.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "agent/connection_slots.h"

namespace tarnwick::agent {

struct AgentCore;

inline constexpr std::uint32_t kMaxAgentMessage = 262144;
// Far longer than any local client needs for 256 KiB, short enough that
// stalled frames cannot pile up.
inline constexpr std::chrono::milliseconds kAgentFrameStallLimit = std::chrono::seconds(10);

enum class AgentMessage : std::uint8_t {
  kFailure = 5,
  kRequestIdentities = 11,
  kIdentitiesAnswer = 12,
  kSignRequest = 13,
  kSignResponse = 14,
};

struct AgentConnectionBounds {
  std::chrono::milliseconds frame_stall_limit = kAgentFrameStallLimit;
  // Told when the connection waits for the client and when it answers;
  // released before the connection is closed.
  ConnectionSlots::Slot slot;
};

asio::awaitable<void> serve_agent_connection(asio::local::stream_protocol::socket connection, std::string client_name,
                                             std::shared_ptr<AgentCore> core, AgentConnectionBounds bounds = {});

}  // namespace tarnwick::agent
