#pragma once
// Runs a user approval off the agent's workers: the hooks call blocks a thread
// of its own (several may be pending at once) and the awaiting coroutine
// resumes when the answer is posted back to its executor. No lock is held
// here; callers must not hold one either.

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "agent/agent_hooks.h"

namespace tarnwick::agent {

// True only when the hooks answered allow. A call that throws, or a thread
// that cannot be started, is a refusal. When the runtime is released while the
// approval waits, the coroutine is destroyed with it and the answer dropped.
asio::awaitable<bool> await_key_use_approval(std::shared_ptr<const AgentHooks> hooks, std::string key_name,
                                             std::string client_name);

}  // namespace tarnwick::agent
