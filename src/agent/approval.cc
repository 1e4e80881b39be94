#include "agent/approval.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <thread>
#include <tuple>

#include <asio/execution_context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/thread_annotations.h"

namespace tarnwick::agent {
namespace {

using AnswerChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// Whether a runtime may still be handed work. Its service is shut down when
// the runtime is released, before anything of it is destroyed; from then on an
// approval thread drops its answer instead of touching the runtime.
class RuntimeLife final : public asio::execution_context::service {
 public:
  struct State {
    Mutex mutex;
    bool alive GUARDED_BY(mutex) = true;
  };

  static inline asio::execution_context::id id;

  explicit RuntimeLife(asio::execution_context& context) : service(context) {}
  void shutdown() override {
    MutexLock lock(state_->mutex);
    state_->alive = false;
  }
  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The approvals of one runtime, asked one at a time in the order they came.
// Outlives the runtime while approval threads run.
struct Turns {
  Mutex mutex;
  std::condition_variable next;
  std::size_t pending GUARDED_BY(mutex) = 0;  // approval threads started and not yet done
  std::uint64_t last_turn GUARDED_BY(mutex) = 0;
  // The approvals still to be answered, in the order they came; the first is
  // the one being asked. A withdrawn approval leaves at once.
  std::list<std::uint64_t> queue GUARDED_BY(mutex);

  // Room for one more pending approval, or false when the queue is full.
  bool reserve() {
    MutexLock lock(mutex);
    if (pending >= kMaxPendingApprovals) return false;
    ++pending;
    return true;
  }
  void release() {
    MutexLock lock(mutex);
    --pending;
  }
  ApprovalQueue state() {
    MutexLock lock(mutex);
    return {queue.size(), pending};
  }

  std::uint64_t join() {
    MutexLock lock(mutex);
    queue.push_back(++last_turn);
    return last_turn;
  }
  // True once `turn` is first in the queue; false when it has left it.
  bool wait_for_turn(std::uint64_t turn) {
    MutexLock lock(mutex);
    for (;;) {
      if (std::ranges::find(queue, turn) == queue.end()) return false;
      if (queue.front() == turn) return true;
      lock.wait(next);
    }
  }
  // Leaves the queue, answered or withdrawn; the next approval is asked.
  // Leaving twice is harmless.
  void leave(std::uint64_t turn) {
    {
      MutexLock lock(mutex);
      queue.remove(turn);
    }
    next.notify_all();
  }
};

class ApprovalTurns final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ApprovalTurns(asio::execution_context& context) : service(context) {}
  void shutdown() override {}
  std::shared_ptr<Turns> turns() const { return turns_; }

 private:
  std::shared_ptr<Turns> turns_ = std::make_shared<Turns>();
};

// What the approval thread shares with the waiting coroutine. The channel
// lives in the coroutine's frame; the frame clears the pointer when it goes.
struct AnswerSlot {
  Mutex mutex;
  AnswerChannel* channel GUARDED_BY(mutex) = nullptr;
};

class SlotBinding {
 public:
  SlotBinding(std::shared_ptr<AnswerSlot> slot, AnswerChannel& channel) : slot_(std::move(slot)) {
    MutexLock lock(slot_->mutex);
    slot_->channel = &channel;
  }
  ~SlotBinding() {
    MutexLock lock(slot_->mutex);
    slot_->channel = nullptr;
  }
  SlotBinding(const SlotBinding&) = delete;
  SlotBinding& operator=(const SlotBinding&) = delete;

 private:
  std::shared_ptr<AnswerSlot> slot_;
};

// Hands the answer to the waiting coroutine, if it still waits.
void hand_over(RuntimeLife::State& life, AnswerSlot& slot, bool allowed) {
  MutexLock life_lock(life.mutex);
  if (!life.alive) return;
  MutexLock slot_lock(slot.mutex);
  if (slot.channel) std::ignore = slot.channel->try_send(asio::error_code(), allowed);
}

// One request from the moment it joins the queue until it is answered.
// Three parties may end it, on three threads:
//   - the approval thread, with the hooks' answer (or a refusal when the
//     request left the queue or was no longer wanted by its turn);
//   - the withdrawal, a stop on the request's token, on the thread that
//     withdraws, with a refusal;
//   - the coroutine, with a refusal, when no approval thread could start.
// The first to end it decides; ending leaves the queue, so that the next
// approval is asked, and hands the answer to the coroutine if it still
// waits. Every later end does nothing. So nothing rests on which party comes
// first, nor on the order in which a stop runs its callbacks (the hooks' own
// and ours), nor on whether the coroutine is still there.
class PendingApproval {
 public:
  PendingApproval(std::shared_ptr<Turns> turns, std::shared_ptr<RuntimeLife::State> life,
                  std::shared_ptr<AnswerSlot> slot)
      : turns_(std::move(turns)), life_(std::move(life)), slot_(std::move(slot)), turn_(turns_->join()) {}

  // True once its turn has come; false when it was ended first.
  bool wait_for_turn() const { return turns_->wait_for_turn(turn_); }
  // Whether anyone still waits for this answer. The request's coroutine,
  // and with it the client's connection, is alive while its slot holds the
  // channel, so the connection check runs under the slot's lock.
  bool still_awaited(const ConnectedWithKeyLoaded& connected_with_key_loaded) const {
    MutexLock life_lock(life_->mutex);
    if (!life_->alive) return false;
    MutexLock slot_lock(slot_->mutex);
    if (slot_->channel == nullptr) return false;
    return !connected_with_key_loaded || connected_with_key_loaded();
  }

  void end(bool allowed) {
    if (ended_.test_and_set(std::memory_order_acq_rel)) return;
    turns_->leave(turn_);
    hand_over(*life_, *slot_, allowed);
  }

 private:
  const std::shared_ptr<Turns> turns_;
  const std::shared_ptr<RuntimeLife::State> life_;
  const std::shared_ptr<AnswerSlot> slot_;
  const std::uint64_t turn_;
  std::atomic_flag ended_;
};

bool ask(const AgentHooks& hooks, const std::string& key_name, const std::string& client_name,
         std::stop_token withdrawn) {
  try {
    return hooks.authorize_agent_key_use(key_name, client_name, std::move(withdrawn));
  } catch (...) {
    return false;
  }
}

}  // namespace

bool socket_peer_connected(int fd) {
  // A closed peer shows as a hang-up without anything being read, so a
  // request the client sent after this one stays unread for the connection.
  pollfd peer{fd, 0, 0};
  int ready;
  do {
    ready = ::poll(&peer, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // When poll itself fails the answer is unknown: ask rather than refuse.
  if (ready <= 0) return true;
  return (peer.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

asio::awaitable<bool> await_key_use_approval(std::shared_ptr<const AgentHooks> hooks, std::string key_name,
                                             std::string client_name,
                                             ConnectedWithKeyLoaded connected_with_key_loaded,
                                             std::stop_token withdrawn) {
  auto executor = co_await asio::this_coro::executor;
  auto& context = asio::query(executor, asio::execution::context);
  auto life = asio::use_service<RuntimeLife>(context).state();
  auto turns = asio::use_service<ApprovalTurns>(context).turns();
  if (withdrawn.stop_requested()) co_return false;
  if (!turns->reserve()) co_return false;

  AnswerChannel channel(executor, 1);
  auto slot = std::make_shared<AnswerSlot>();
  SlotBinding binding(slot, channel);
  auto request = std::make_shared<PendingApproval>(turns, life, slot);

  try {
    std::thread([hooks = std::move(hooks), key_name = std::move(key_name), client_name = std::move(client_name),
                 connected_with_key_loaded = std::move(connected_with_key_loaded), withdrawn, request, turns] {
      const bool allowed = request->wait_for_turn() && request->still_awaited(connected_with_key_loaded) &&
                           ask(*hooks, key_name, client_name, withdrawn);
      request->end(allowed);
      turns->release();
    }).detach();
  } catch (const std::system_error&) {
    request->end(false);
    turns->release();
    co_return false;
  }

  // Withdrawn: refused at once, on the withdrawing thread, whatever the hooks
  // still do; its place in the queue goes to the next approval.
  std::stop_callback on_withdrawn(withdrawn, [request] { request->end(false); });
  auto [error, allowed] = co_await channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  // The hooks may have allowed in the moment before a withdrawal ended the
  // request: a stop seen here still refuses.
  co_return !error && allowed && !withdrawn.stop_requested();
}

ApprovalQueue approval_queue(asio::execution_context& runtime) {
  return asio::use_service<ApprovalTurns>(runtime).turns()->state();
}

}  // namespace tarnwick::agent
