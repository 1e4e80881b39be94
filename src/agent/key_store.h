#pragma once
// The agent's key store: the keys of the unlocked vault, parsed and in memory
// only, in the order they were loaded, behind a fair async reader-writer lock.
// The main thread writes it (load, clear); the agent's connections read it.
// No lock is held while keys are parsed, and none across a user approval.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "agent/async_rw_lock.h"
#include "keys/key_input.h"
#include "keys/loaded_key.h"

namespace tarnwick::agent {

struct AgentCore;

class KeyStore {
 public:
  AsyncRwLock& lock() const { return lock_; }

  // The keys, for the holder of a guard of lock().
  const std::vector<keys::LoadedKey>& keys(const ReadGuard& guard) const;
  std::vector<keys::LoadedKey>& keys(const WriteGuard& guard);

 private:
  mutable AsyncRwLock lock_;
  std::vector<keys::LoadedKey> keys_;
};

// One per input of a load, in input order. Absent members are left out of the
// JSON form.
struct KeyLoadResult {
  std::string id;
  std::optional<std::string> fingerprint;
  std::optional<std::string> public_key;
  std::optional<std::string> error;
};

struct KeySummary {
  std::string id;
  std::string name;
  std::string fingerprint;
};

// Parses every input (wiping each once parsed), then replaces the whole list
// under the write lock; refused inputs are reported and left out.
asio::awaitable<std::vector<KeyLoadResult>> set_agent_keys(std::shared_ptr<AgentCore> core,
                                                           std::vector<keys::KeyInput> inputs);
// The same, parking the calling thread for the lock. REQUIRES: not an agent
// worker thread.
std::vector<KeyLoadResult> set_agent_keys_blocking(AgentCore& core, std::vector<keys::KeyInput> inputs);

asio::awaitable<std::vector<KeySummary>> list_agent_keys(std::shared_ptr<AgentCore> core);
// REQUIRES: not an agent worker thread.
std::vector<KeySummary> list_agent_keys_blocking(const AgentCore& core);

// Empties the store (wiping every key).
asio::awaitable<void> clear_agent_keys(std::shared_ptr<AgentCore> core);
// REQUIRES: not an agent worker thread.
void clear_agent_keys_blocking(AgentCore& core);

// The number of loaded keys, or nothing when a writer holds or awaits the
// lock (never waits).
std::optional<std::size_t> try_count_agent_keys(const AgentCore& core);

}  // namespace tarnwick::agent
