#include "agent/approval.h"

#include <mutex>
#include <thread>
#include <tuple>

#include <asio/execution_context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tarnwick::agent {
namespace {

using AnswerChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

// Whether a runtime may still be handed work. Its service is shut down when
// the runtime is released, before anything of it is destroyed; from then on an
// approval thread drops its answer instead of touching the runtime.
class RuntimeLife final : public asio::execution_context::service {
 public:
  struct State {
    std::mutex mutex;
    bool alive = true;
  };

  static inline asio::execution_context::id id;

  explicit RuntimeLife(asio::execution_context& context) : service(context) {}
  void shutdown() override {
    std::lock_guard lock(state_->mutex);
    state_->alive = false;
  }
  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// What the approval thread shares with the waiting coroutine. The channel
// lives in the coroutine's frame; the frame clears the pointer when it goes.
struct AnswerSlot {
  std::mutex mutex;
  AnswerChannel* channel = nullptr;
};

class SlotBinding {
 public:
  SlotBinding(std::shared_ptr<AnswerSlot> slot, AnswerChannel& channel) : slot_(std::move(slot)) {
    std::lock_guard lock(slot_->mutex);
    slot_->channel = &channel;
  }
  ~SlotBinding() {
    std::lock_guard lock(slot_->mutex);
    slot_->channel = nullptr;
  }
  SlotBinding(const SlotBinding&) = delete;
  SlotBinding& operator=(const SlotBinding&) = delete;

 private:
  std::shared_ptr<AnswerSlot> slot_;
};

bool ask(const AgentHooks& hooks, const std::string& key_name, const std::string& client_name) {
  try {
    return hooks.authorize_agent_key_use(key_name, client_name);
  } catch (...) {
    return false;
  }
}

}  // namespace

asio::awaitable<bool> await_key_use_approval(std::shared_ptr<const AgentHooks> hooks, std::string key_name,
                                             std::string client_name) {
  auto executor = co_await asio::this_coro::executor;
  auto& context = asio::query(executor, asio::execution::context);
  auto life = asio::use_service<RuntimeLife>(context).state();

  AnswerChannel channel(executor, 1);
  auto slot = std::make_shared<AnswerSlot>();
  SlotBinding binding(slot, channel);

  try {
    std::thread([hooks = std::move(hooks), key_name = std::move(key_name),
                 client_name = std::move(client_name), slot, life] {
      const bool allowed = ask(*hooks, key_name, client_name);
      std::lock_guard life_lock(life->mutex);
      if (!life->alive) return;
      std::lock_guard slot_lock(slot->mutex);
      if (slot->channel) std::ignore = slot->channel->try_send(asio::error_code(), allowed);
    }).detach();
  } catch (const std::system_error&) {
    co_return false;
  }

  auto [error, allowed] = co_await channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !error && allowed;
}

}  // namespace tarnwick::agent
