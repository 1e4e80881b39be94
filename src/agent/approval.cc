#include "agent/approval.h"

#include <poll.h>

#include <algorithm>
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

// Whether anyone still waits for this answer. The request's coroutine, and
// with it the client's connection, is alive while its slot holds the channel,
// so the connection check runs under the slot's lock.
bool still_awaited(RuntimeLife::State& life, AnswerSlot& slot, const ClientConnected& client_connected) {
  MutexLock life_lock(life.mutex);
  if (!life.alive) return false;
  MutexLock slot_lock(slot.mutex);
  if (slot.channel == nullptr) return false;
  return !client_connected || client_connected();
}

// Hands the answer to the waiting coroutine, if it still waits: the first
// answer counts, later ones are dropped.
void answer(RuntimeLife::State& life, AnswerSlot& slot, bool allowed) {
  MutexLock life_lock(life.mutex);
  if (!life.alive) return;
  MutexLock slot_lock(slot.mutex);
  if (slot.channel) std::ignore = slot.channel->try_send(asio::error_code(), allowed);
}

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
                                             std::string client_name, ClientConnected client_connected,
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
  const std::uint64_t turn = turns->join();

  try {
    std::thread([hooks = std::move(hooks), key_name = std::move(key_name), client_name = std::move(client_name),
                 client_connected = std::move(client_connected), withdrawn, slot, life, turns, turn] {
      const bool allowed = turns->wait_for_turn(turn) && still_awaited(*life, *slot, client_connected) &&
                           ask(*hooks, key_name, client_name, withdrawn);
      turns->leave(turn);
      answer(*life, *slot, allowed);
      turns->release();
    }).detach();
  } catch (const std::system_error&) {
    turns->leave(turn);
    turns->release();
    co_return false;
  }

  // Withdrawn: refused at once, on the withdrawing thread, whatever the hooks
  // still do; its place in the queue goes to the next approval. Declared
  // after the binding, so it is gone before the channel is.
  std::stop_callback on_withdrawn(withdrawn, [life, slot, turns, turn] {
    turns->leave(turn);
    answer(*life, *slot, false);
  });
  auto [error, allowed] = co_await channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !error && allowed && !withdrawn.stop_requested();
}

}  // namespace tarnwick::agent
