#pragma once
// Runs a user approval off the agent's workers. Approvals take turns: the
// hooks are asked for one at a time (one prompt or dialog on screen), in the
// order the requests came. Each pending approval waits for its turn on a
// thread of its own, so no worker and no other client is held up; the number
// pending is capped, and a request beyond the cap is refused at once without
// asking anyone. When its turn comes, a request whose client has gone away or
// whose key was removed is refused without asking. No lock is held here;
// callers must not hold one either.
//
// An approval can be withdrawn (its key was removed, its client hung up, or
// its connection is being closed): it is refused at that moment, whatever the
// hooks do, it leaves the queue, and when it was the one being asked the
// hooks are told (the dialog goes) and the next in the queue is asked.
//
// Thread-safety: safe for concurrent use from the agent's workers.

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>

#include "agent/agent_hooks.h"

namespace tarnwick::agent {

// At most this many approvals pend at once (one being asked, the rest
// waiting), and so at most this many approval threads exist. A person
// answers one prompt in seconds; a queue this long is already minutes of
// prompts, and anything beyond it is a client flooding the agent.
inline constexpr std::size_t kMaxPendingApprovals = 32;

// Whether the request is still worth asking about: its client still
// connected and its key still loaded. Called on the approval's own thread,
// when its turn has come, while the request's coroutine is alive; must not
// block. Empty: taken as true.
using ConnectedWithKeyLoaded = std::function<bool()>;

// True when the peer of the connected stream socket `fd` has not closed it
// (a peer that only shut down its sending side still waits for the reply).
// Never blocks and never reads from the socket.
bool socket_peer_connected(int fd);

// True only when the hooks answered allow. A call that throws, a thread that
// cannot be started, a full queue, a request no longer connected with its key
// loaded when its turn comes, or a stop on `withdrawn` (at any time until the
// answer is in) is a refusal. When the runtime is released while the
// approval waits, the coroutine is destroyed with it and the answer dropped.
asio::awaitable<bool> await_key_use_approval(std::shared_ptr<const AgentHooks> hooks, std::string key_name,
                                             std::string client_name,
                                             ConnectedWithKeyLoaded connected_with_key_loaded = {},
                                             std::stop_token withdrawn = {});

// What the approvals of one runtime are doing, for tests to wait on.
struct ApprovalQueue {
  std::size_t queued = 0;   // being asked or waiting for their turn
  std::size_t threads = 0;  // approval threads started and not yet done
};
ApprovalQueue approval_queue(asio::execution_context& runtime);

}  // namespace tarnwick::agent
