#pragma once
// Answers one sign request (the message body after its type byte 13): finds
// the key, asks the user when the key wants confirmation, finds the key again
// by blob and id, signs, reports the use, and returns the whole reply message
// (type 14 and the signature). Nothing on any failure; the caller then answers
// the failure message.

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "agent/approval.h"
#include "base/wire.h"

namespace tarnwick::agent {

struct AgentCore;

// REQUIRES: runs on an agent runtime, inside a connection's coroutine.
// `client_connected` tells whether the client still waits, so that an
// approval whose client has gone by its turn is not asked.
asio::awaitable<std::optional<Bytes>> sign_with_agent_key(std::shared_ptr<AgentCore> core, Bytes body,
                                                          std::string client_name,
                                                          ClientConnected client_connected = {});

}  // namespace tarnwick::agent
