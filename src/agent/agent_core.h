#pragma once
// AgentCore: what the agent thread and the native commands share — the hooks
// to the desktop side and the key store. Shared by reference counting and
// alive as long as its last holder.
//
// Thread-safety: safe for concurrent use: the hooks are immutable and the key
// store guards itself.

#include <memory>
#include <utility>

#include "agent/agent_hooks.h"
#include "agent/key_store.h"

namespace tarnwick::agent {

struct AgentCore {
  explicit AgentCore(std::shared_ptr<const AgentHooks> hooks) : hooks(std::move(hooks)) {}

  const std::shared_ptr<const AgentHooks> hooks;
  KeyStore keys;  // empty at start
};

}  // namespace tarnwick::agent
