#include "agent/key_store.h"

#include <algorithm>
#include <cassert>
#include <future>
#include <thread>
#include <utility>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/agent_core.h"

namespace tarnwick::agent {
namespace {

// The threads that parse keys, one per core: most encrypted keys derive two
// passphrase blocks, each on its own thread, so a full pool runs at most about
// two threads per core. Started on first use and kept for the process (never
// destroyed, so no load outlives it).
asio::thread_pool& key_load_workers() {
  static auto* const pool = new asio::thread_pool(std::max(1u, std::thread::hardware_concurrency()));
  return *pool;
}

KeyLoadResult result_of(const std::string& id, const Result<keys::LoadedKey>& loaded) {
  if (!loaded) return {id, std::nullopt, std::nullopt, loaded.error()};
  return {id, loaded->fingerprint(), loaded->public_key_line(), std::nullopt};
}

// One load on its way through the workers: each input is parsed by one task
// into its own slot, and the task that finishes last hands the load on.
class LoadJob {
 public:
  LoadJob(WriteOrder::Ticket ticket, std::vector<keys::KeyInput> inputs, KeysParsed done)
      : ticket_(std::move(ticket)),
        inputs_(std::move(inputs)),
        slots_(inputs_.size()),
        left_(inputs_.size()),
        done_(std::move(done)) {}

  std::size_t size() const { return inputs_.size(); }

  // Worker thread; each index once.
  void parse(std::size_t index) noexcept {
    Slot& slot = slots_[index];
    try {
      // Released (key text and passphrase wiped) as soon as it is parsed.
      const keys::KeyInput input = std::move(inputs_[index]);
      slot.id = input.id;
      slot.loaded.emplace(keys::parse_private_key(input));
    } catch (...) {
      slot.failure = std::current_exception();
    }
    // The last task sees every slot (acquire) that the others wrote (release).
    if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) finish();
  }

  // Worker thread, once: by the last parse, or at once for a load without
  // inputs.
  void finish() noexcept {
    ParsedKeys parsed;
    parsed.ticket = std::move(ticket_);
    try {
      parsed.results.reserve(slots_.size());
      for (Slot& slot : slots_) {
        if (slot.failure) std::rethrow_exception(slot.failure);
        parsed.results.push_back(result_of(slot.id, *slot.loaded));
        if (*slot.loaded) parsed.keys.push_back(std::move(**slot.loaded));
      }
    } catch (...) {
      parsed.failure = std::current_exception();
    }
    slots_.clear();  // wipes the keys left behind after a failure
    try {
      done_(std::move(parsed));
    } catch (...) {
      // The caller's hand-off failed; nobody is left to tell.
    }
  }

 private:
  struct Slot {
    std::string id;
    std::optional<Result<keys::LoadedKey>> loaded;
    std::exception_ptr failure;
  };

  WriteOrder::Ticket ticket_;
  std::vector<keys::KeyInput> inputs_;
  std::vector<Slot> slots_;
  std::atomic<std::size_t> left_;
  KeysParsed done_;
};

std::vector<KeySummary> summarize(const std::vector<keys::LoadedKey>& loaded) {
  std::vector<KeySummary> summaries;
  summaries.reserve(loaded.size());
  for (const auto& key : loaded) summaries.push_back({key.id(), key.name(), key.fingerprint()});
  return summaries;
}

// Swaps the list in under the guard; the old keys are wiped by the caller
// after the guard is released, so the write lock is held only for the swap.
// Requests still waiting for a person with a key that is gone now hear of it
// at once, on this thread, so that nobody is asked about a removed key.
std::vector<keys::LoadedKey> replace_keys(KeyStore& store, WriteGuard guard, std::vector<keys::LoadedKey> fresh) {
  std::swap(store.keys(guard), fresh);
  auto gone = store.take_gone_watches(guard);
  guard.reset();
  for (auto& tell : gone) {
    try {
      tell();
    } catch (...) {
      // A watcher's fault changes nothing for the write or the other watchers.
    }
  }
  return fresh;
}

// The ticket settles after the lock is released: the readers it completes
// take the lock themselves.
std::vector<KeyLoadResult> install_under(KeyStore& store, WriteGuard guard, ParsedKeys parsed) {
  const bool latest = store.is_latest_write(parsed.ticket, guard);
  if (latest) {
    replace_keys(store, std::move(guard), std::move(parsed.keys));
  } else {
    guard.reset();
    parsed.keys.clear();  // overtaken: wiped, never installed
  }
  parsed.ticket.settle(latest);
  return std::move(parsed.results);
}

void clear_under(KeyStore& store, WriteOrder::Ticket ticket, WriteGuard guard) {
  replace_keys(store, std::move(guard), {});
  ticket.settle(true);
}

}  // namespace

const std::vector<keys::LoadedKey>& KeyStore::keys(const ReadGuard& guard) const {
  assert(guard.lock() == &lock_);
  (void)guard;
  return keys_;
}

std::vector<keys::LoadedKey>& KeyStore::keys(const WriteGuard& guard) {
  assert(guard.lock() == &lock_);
  (void)guard;
  return keys_;
}

bool KeyStore::is_latest_write(const WriteOrder::Ticket& ticket, const WriteGuard& guard) const {
  assert(guard.lock() == &lock_);
  (void)guard;
  return write_order_->is_latest(ticket);
}

KeyStore::Watch KeyStore::watch_key(const ReadGuard& guard, std::string id, Bytes blob, std::function<void()> gone) {
  assert(guard.lock() == &lock_);
  (void)guard;
  auto removed = std::make_shared<std::atomic<bool>>(false);
  MutexLock lock(watch_mutex_);
  const std::uint64_t number = ++next_watch_;
  watched_.push_back(Watched{number, std::move(id), std::move(blob), std::move(gone), removed});
  return Watch(this, number, std::move(removed));
}

std::vector<std::function<void()>> KeyStore::take_gone_watches(const WriteGuard& guard) {
  const auto& loaded = keys(guard);
  std::vector<std::function<void()>> gone;
  MutexLock lock(watch_mutex_);
  std::erase_if(watched_, [&](Watched& watched) {
    const bool still_loaded =
        std::ranges::any_of(loaded, [&](const keys::LoadedKey& key) { return key.is(watched.id, watched.blob); });
    if (still_loaded) return false;
    watched.removed->store(true, std::memory_order_release);
    gone.push_back(std::move(watched.gone));
    return true;
  });
  return gone;
}

void KeyStore::end_watch(std::uint64_t number) {
  MutexLock lock(watch_mutex_);
  std::erase_if(watched_, [number](const Watched& watched) { return watched.number == number; });
}

KeyStore::Watch::~Watch() { end(); }

KeyStore::Watch::Watch(Watch&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)), number_(other.number_), removed_(std::move(other.removed_)) {}

KeyStore::Watch& KeyStore::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    end();
    store_ = std::exchange(other.store_, nullptr);
    number_ = other.number_;
    removed_ = std::move(other.removed_);
  }
  return *this;
}

std::function<bool()> KeyStore::Watch::still_loaded() const {
  return [removed = removed_] { return !removed || !removed->load(std::memory_order_acquire); };
}

void KeyStore::Watch::end() {
  if (store_) store_->end_watch(number_);
  store_ = nullptr;
}

void parse_agent_keys(KeyStore& store, std::vector<keys::KeyInput> inputs, KeysParsed done) {
  auto job = std::make_shared<LoadJob>(store.take_write_ticket(), std::move(inputs), std::move(done));
  auto& workers = key_load_workers();
  if (job->size() == 0) {
    asio::post(workers, [job] { job->finish(); });
    return;
  }
  for (std::size_t index = 0; index < job->size(); ++index) {
    asio::post(workers, [job, index] { job->parse(index); });
  }
}

std::vector<KeyLoadResult> install_agent_keys_blocking(KeyStore& store, ParsedKeys parsed) {
  if (parsed.failure) std::rethrow_exception(parsed.failure);
  return install_under(store, store.lock().write_blocking(), std::move(parsed));
}

asio::awaitable<std::vector<KeyLoadResult>> set_agent_keys(std::shared_ptr<AgentCore> core,
                                                           std::vector<keys::KeyInput> inputs) {
  ParsedKeys parsed = co_await async_parse_agent_keys(core->keys, std::move(inputs), asio::use_awaitable);
  if (parsed.failure) std::rethrow_exception(parsed.failure);
  WriteGuard guard = co_await core->keys.lock().async_write(asio::use_awaitable);
  co_return install_under(core->keys, std::move(guard), std::move(parsed));
}

std::vector<KeyLoadResult> set_agent_keys_blocking(KeyStore& store, std::vector<keys::KeyInput> inputs) {
  std::promise<ParsedKeys> promise;
  auto parsed = promise.get_future();
  // The promise travels with the callback, so that it is not destroyed while
  // the worker still sets it.
  parse_agent_keys(store, std::move(inputs),
                   [promise = std::move(promise)](ParsedKeys keys) mutable { promise.set_value(std::move(keys)); });
  return install_agent_keys_blocking(store, parsed.get());
}

std::vector<KeyLoadResult> set_agent_keys_blocking(AgentCore& core, std::vector<keys::KeyInput> inputs) {
  return set_agent_keys_blocking(core.keys, std::move(inputs));
}

asio::awaitable<std::vector<KeySummary>> list_agent_keys(std::shared_ptr<AgentCore> core) {
  ReadGuard guard = co_await core->keys.lock().async_read(asio::use_awaitable);
  co_return summarize(core->keys.keys(guard));
}

std::vector<KeySummary> list_agent_keys_blocking(const AgentCore& core) {
  ReadGuard guard = core.keys.lock().read_blocking();
  return summarize(core.keys.keys(guard));
}

asio::awaitable<void> clear_agent_keys(std::shared_ptr<AgentCore> core) {
  WriteOrder::Ticket ticket = core->keys.take_write_ticket();
  WriteGuard guard = co_await core->keys.lock().async_write(asio::use_awaitable);
  clear_under(core->keys, std::move(ticket), std::move(guard));
}

void clear_agent_keys_blocking(AgentCore& core) {
  WriteOrder::Ticket ticket = core.keys.take_write_ticket();
  clear_under(core.keys, std::move(ticket), core.keys.lock().write_blocking());
}

std::optional<std::size_t> try_count_agent_keys(const AgentCore& core) {
  ReadGuard guard = core.keys.lock().try_read();
  if (!guard) return std::nullopt;
  return core.keys.keys(guard).size();
}

}  // namespace tarnwick::agent
