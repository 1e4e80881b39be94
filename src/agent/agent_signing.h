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
#include <asio/local/stream_protocol.hpp>

#include "agent/approval.h"
#include "agent/connection_slots.h"
#include "base/wire.h"

namespace tarnwick::agent {

struct AgentCore;

// What the signing step knows of the client it answers.
struct SigningClient {
  // The client's connection. While its request waits for a person it is
  // watched: a hang-up withdraws the approval. Null: taken as connected.
  // REQUIRES: no other operation waits on it while the request is answered.
  asio::local::stream_protocol::socket* connection = nullptr;
  // The connection's slot, told while the request waits for a person, so
  // that closing the connection withdraws the approval. Null: outside any
  // bound.
  ConnectionSlots::Slot* slot = nullptr;
};

// REQUIRES: runs on an agent runtime, inside a connection's coroutine.
// An approval is withdrawn, and so refused at once, when its key is removed
// from the store, its client hangs up, or its connection is picked for
// closing. A withdrawn request signs nothing and reports no use.
asio::awaitable<std::optional<Bytes>> sign_with_agent_key(std::shared_ptr<AgentCore> core, Bytes body,
                                                          std::string client_name, SigningClient client = {});

}  // namespace tarnwick::agent
