#include "agent/key_store.h"

#include <cassert>
#include <utility>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/agent_core.h"

namespace tarnwick::agent {
namespace {

struct ParsedKeys {
  std::vector<keys::LoadedKey> keys;
  std::vector<KeyLoadResult> results;
};

// Runs before any lock is asked for: parsing an encrypted key derives its
// passphrase key, which may take a while.
ParsedKeys parse_inputs(std::vector<keys::KeyInput> inputs) {
  ParsedKeys parsed;
  parsed.results.reserve(inputs.size());
  for (auto& slot : inputs) {
    // Each input is released (its key text and passphrase wiped) before the
    // next one is parsed.
    const keys::KeyInput input = std::move(slot);
    auto loaded = keys::parse_private_key(input);
    if (loaded) {
      parsed.results.push_back({input.id, loaded->fingerprint(), loaded->public_key_line(), std::nullopt});
      parsed.keys.push_back(std::move(*loaded));
    } else {
      parsed.results.push_back({input.id, std::nullopt, std::nullopt, std::move(loaded.error())});
    }
  }
  return parsed;
}

std::vector<KeySummary> summarize(const std::vector<keys::LoadedKey>& loaded) {
  std::vector<KeySummary> summaries;
  summaries.reserve(loaded.size());
  for (const auto& key : loaded) summaries.push_back({key.id(), key.name(), key.fingerprint()});
  return summaries;
}

// Swaps the list in under the guard; the old keys are wiped by the caller
// after the guard is released, so the write lock is held only for the swap.
std::vector<keys::LoadedKey> replace_keys(KeyStore& store, WriteGuard guard, std::vector<keys::LoadedKey> fresh) {
  std::swap(store.keys(guard), fresh);
  guard.reset();
  return fresh;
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

asio::awaitable<std::vector<KeyLoadResult>> set_agent_keys(std::shared_ptr<AgentCore> core,
                                                           std::vector<keys::KeyInput> inputs) {
  ParsedKeys parsed = parse_inputs(std::move(inputs));
  WriteGuard guard = co_await core->keys.lock().async_write(asio::use_awaitable);
  replace_keys(core->keys, std::move(guard), std::move(parsed.keys));
  co_return std::move(parsed.results);
}

std::vector<KeyLoadResult> set_agent_keys_blocking(AgentCore& core, std::vector<keys::KeyInput> inputs) {
  ParsedKeys parsed = parse_inputs(std::move(inputs));
  replace_keys(core.keys, core.keys.lock().write_blocking(), std::move(parsed.keys));
  return std::move(parsed.results);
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
  WriteGuard guard = co_await core->keys.lock().async_write(asio::use_awaitable);
  replace_keys(core->keys, std::move(guard), {});
}

void clear_agent_keys_blocking(AgentCore& core) {
  replace_keys(core.keys, core.keys.lock().write_blocking(), {});
}

std::optional<std::size_t> try_count_agent_keys(const AgentCore& core) {
  ReadGuard guard = core.keys.lock().try_read();
  if (!guard) return std::nullopt;
  return core.keys.keys(guard).size();
}

}  // namespace tarnwick::agent
