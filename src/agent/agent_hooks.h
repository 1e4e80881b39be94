#pragma once
// AgentHooks: how the SSH agent reaches the desktop side.
//
// Thread-safety: implementations are immutable after construction and are
// called from any thread, several calls at once.

#include <stop_token>
#include <string>

namespace tarnwick::agent {

class AgentHooks {
 public:
  virtual ~AgentHooks() = default;

  // Asks the user whether `client_name` may use the key `key_name`: true to
  // allow. Blocks until the user answers or the wait runs out, so the agent
  // calls it on a thread of its own, never on a worker of its runtime and
  // never while holding a lock of the key store. A call that throws counts as
  // a refusal.
  //
  // A stop on `withdrawn` (the key was removed, the client hung up, or the
  // client's connection is being closed) means nobody waits for the answer any more: the agent
  // has refused already. Take down whatever asks the user and return. Stop
  // callbacks run on the thread that withdraws (the main thread for a lock
  // or a load); they must not block.
  virtual bool authorize_agent_key_use(const std::string& key_name, const std::string& client_name,
                                       std::stop_token withdrawn) const = 0;

  // Reports one completed signature. Must not throw; never fails.
  virtual void notify_agent_key_used(const std::string& id, const std::string& name,
                                     const std::string& client_name) const = 0;
};

}  // namespace tarnwick::agent
