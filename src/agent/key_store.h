#pragma once
// The agent's key store: the keys of the unlocked vault, parsed and in memory
// only, in the order they were loaded, behind a fair async reader-writer lock.
// The main thread writes it (load, clear); the agent's connections read it.
// No lock is held while keys are parsed, and none across a user approval.
//
// Loads parse their keys on the key-load workers, several keys at once, while
// the caller's thread goes on. The writers (loads and clears) still take
// effect in the order they were called: each takes a ticket when called, and
// a load whose keys arrive after a later load or clear was called (it was
// overtaken) installs nothing; its results are still reported. A reader that
// must see every write called before it (a status asked after a load) waits
// for them with when_up_to_date; the agent's own readers take the store as
// it is.
//
// A request that waits for a person holds no lock; it watches its key
// instead, and hears when a load or clear has removed it.
//
// Thread-safety: safe for concurrent use; every member may be called from any
// thread, the blocking ones not from an agent worker.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "agent/async_rw_lock.h"
#include "agent/write_order.h"
#include "base/thread_annotations.h"
#include "keys/key_input.h"
#include "keys/loaded_key.h"

namespace tarnwick::agent {

struct AgentCore;

class KeyStore {
  struct Watched {
    std::uint64_t number;
    std::string id;
    Bytes blob;
    std::function<void()> gone;
    std::shared_ptr<std::atomic<bool>> removed;
  };

 public:
  // One key watched by watch_key; the watch ends when this is released.
  class Watch {
   public:
    Watch() = default;
    ~Watch();
    Watch(Watch&& other) noexcept;
    Watch& operator=(Watch&& other) noexcept;

    // Whether the key is still loaded, as a check for any thread. It turns
    // false under the write lock, before any `gone` of that write runs: a
    // write that removes several watched keys has removed them all by the
    // time the first hears of it.
    std::function<bool()> still_loaded() const;

   private:
    friend class KeyStore;
    Watch(KeyStore* store, std::uint64_t number, std::shared_ptr<std::atomic<bool>> removed)
        : store_(store), number_(number), removed_(std::move(removed)) {}
    void end();

    KeyStore* store_ = nullptr;
    std::uint64_t number_ = 0;
    std::shared_ptr<std::atomic<bool>> removed_;
  };

  AsyncRwLock& lock() const { return lock_; }

  // The keys, for the holder of a guard of lock().
  const std::vector<keys::LoadedKey>& keys(const ReadGuard& guard) const;
  std::vector<keys::LoadedKey>& keys(const WriteGuard& guard);

  // A writer's place in the order of calls: every load and clear takes one
  // when it is called, and settles it once its write is over (see
  // WriteOrder). Any thread.
  WriteOrder::Ticket take_write_ticket() { return write_order_->take(); }
  // Whether no writer was called after the one holding `ticket`. Asked under
  // the write lock, so that no clear can slip between the check and the swap.
  bool is_latest_write(const WriteOrder::Ticket& ticket, const WriteGuard& guard) const;
  // Runs `ready` once the store holds every load and clear called before
  // this call (or the write that overtook it): at once on this thread when
  // none is under way, else on the thread that ends the last of them, after
  // its lock is released. `ready` may take the lock, but must not wait for
  // anything else.
  void when_up_to_date(std::function<void()> ready) { write_order_->when_up_to_date(std::move(ready)); }

  // Until the Watch is released, `gone` runs once when a write leaves no key
  // with this id and blob: on the writer's thread, after its lock is
  // released. Taken under the guard of the lookup that found the key, so no
  // write slips in between. `gone` may still run just after the Watch is
  // released, so it must own what it touches; it must not block.
  [[nodiscard]] Watch watch_key(const ReadGuard& guard, std::string id, Bytes blob, std::function<void()> gone)
      EXCLUDES(watch_mutex_);
  // For a writer that has just changed the list: the callbacks of the watches
  // whose key is gone, which are ended. Run them after releasing `guard`.
  std::vector<std::function<void()>> take_gone_watches(const WriteGuard& guard) EXCLUDES(watch_mutex_);

 private:
  void end_watch(std::uint64_t number) EXCLUDES(watch_mutex_);

  mutable AsyncRwLock lock_;
  std::vector<keys::LoadedKey> keys_;
  const std::shared_ptr<WriteOrder> write_order_ = WriteOrder::create();
  // A leaf lock: taken under the store's lock and never the other way round.
  Mutex watch_mutex_;
  std::vector<Watched> watched_ GUARDED_BY(watch_mutex_);
  std::uint64_t next_watch_ GUARDED_BY(watch_mutex_) = 0;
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

// One load with its keys parsed, on its way to install_agent_keys_blocking.
// Move-only; releasing it wipes the keys that were not installed.
struct ParsedKeys {
  WriteOrder::Ticket ticket;           // settles as given way when dropped uninstalled
  std::vector<keys::LoadedKey> keys;   // the inputs that loaded, in input order
  std::vector<KeyLoadResult> results;  // one per input, in input order
  std::exception_ptr failure;          // a parse threw (out of memory): nothing installs
};

// Called once, on a key-load worker, when every key of a load is parsed.
using KeysParsed = std::move_only_function<void(ParsedKeys)>;

// Takes the load's ticket, then parses the inputs on the key-load workers
// (as many keys at once as the machine has cores; each input is wiped once
// parsed) and hands them to `done`. Returns at once. Any thread.
void parse_agent_keys(KeyStore& store, std::vector<keys::KeyInput> inputs, KeysParsed done);

// Replaces the whole list by the parsed keys under the write lock, unless the
// load was overtaken; answers its results either way. A failed parse is
// rethrown and changes nothing. The old keys are wiped after the lock is
// released. REQUIRES: not an agent worker thread.
std::vector<KeyLoadResult> install_agent_keys_blocking(KeyStore& store, ParsedKeys parsed);

// parse_agent_keys as an Asio operation: completes with the ParsedKeys on the
// handler's executor.
template <class Token>
auto async_parse_agent_keys(KeyStore& store, std::vector<keys::KeyInput> inputs, Token&& token) {
  return asio::async_initiate<Token, void(ParsedKeys)>(
      [&store](auto handler, std::vector<keys::KeyInput> inputs) {
        auto work = asio::make_work_guard(handler);
        parse_agent_keys(store, std::move(inputs),
                         [handler = std::move(handler), work = std::move(work)](ParsedKeys parsed) mutable {
                           auto executor = asio::get_associated_executor(handler);
                           asio::post(executor, [h = std::move(handler), p = std::move(parsed)]() mutable {
                             std::move(h)(std::move(p));
                           });
                           work.reset();
                         });
      },
      token, std::move(inputs));
}

// A whole load: parses every input, then installs as above.
asio::awaitable<std::vector<KeyLoadResult>> set_agent_keys(std::shared_ptr<AgentCore> core,
                                                           std::vector<keys::KeyInput> inputs);
// The same, parking the calling thread for the parse and the lock. REQUIRES:
// not an agent worker thread.
std::vector<KeyLoadResult> set_agent_keys_blocking(KeyStore& store, std::vector<keys::KeyInput> inputs);
std::vector<KeyLoadResult> set_agent_keys_blocking(AgentCore& core, std::vector<keys::KeyInput> inputs);

asio::awaitable<std::vector<KeySummary>> list_agent_keys(std::shared_ptr<AgentCore> core);
// REQUIRES: not an agent worker thread.
std::vector<KeySummary> list_agent_keys_blocking(const AgentCore& core);

// Empties the store (wiping every key); overtakes every load called before.
asio::awaitable<void> clear_agent_keys(std::shared_ptr<AgentCore> core);
// REQUIRES: not an agent worker thread.
void clear_agent_keys_blocking(AgentCore& core);

// The number of loaded keys, or nothing when a writer holds or awaits the
// lock (never waits).
std::optional<std::size_t> try_count_agent_keys(const AgentCore& core);

}  // namespace tarnwick::agent
