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
#include "agent/connection_slots.h"
#include "base/wire.h"

namespace tarnwick::agent {

struct AgentCore;

// What the signing step knows of the client it answers.
struct SigningClient {
  // Whether the client still waits, so that an approval whose client has
  // gone by its turn is not asked. Empty: taken as connected.
  ClientConnected connected;
  // The connection's slot, told while the request waits for a person, so
  // that closing the connection withdraws the approval. Null: outside any
  // bound.
  ConnectionSlots::Slot* slot = nullptr;
};

// REQUIRES: runs on an agent runtime, inside a connection's coroutine.
// An approval is withdrawn, and so refused at once, when its key is removed
// from the store or its connection is picked for closing.
asio::awaitable<std::optional<Bytes>> sign_with_agent_key(std::shared_ptr<AgentCore> core, Bytes body,
                                                          std::string client_name, SigningClient client = {});

}  // namespace tarnwick::agent
