#include "agent/agent_signing.h"

#include <algorithm>
#include <cstdint>
#include <ranges>
#include <stop_token>

#include <asio/use_awaitable.hpp>

#include "agent/agent_core.h"
#include "agent/key_store.h"
#include "agent/read_locked.h"
#include "keys/signer.h"

namespace tarnwick::agent {
namespace {

constexpr std::uint8_t kSignResponse = 14;

// Views into the request body, which the signing coroutine owns for as long
// as it runs: the blob and the data need no copies of their own.
struct SignRequest {
  ByteView key_blob;
  ByteView data;
  std::uint32_t flags = 0;
};

std::optional<SignRequest> parse_sign_request(ByteView body) {
  WireReader reader(body);
  auto blob = reader.string();
  if (!blob) return std::nullopt;
  auto data = reader.string();
  if (!data) return std::nullopt;
  SignRequest request{*blob, *data};
  // Flags are optional: a body that ends after the data asks for none.
  if (auto flags = reader.u32()) request.flags = *flags;
  return request;
}

bool same_bytes(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

struct FirstMatch {
  std::string id;
  std::string name;
  bool confirm;
};

}  // namespace

asio::awaitable<std::optional<Bytes>> sign_with_agent_key(std::shared_ptr<AgentCore> core, Bytes body,
                                                          std::string client_name, SigningClient client) {
  auto request = parse_sign_request(body);
  if (!request) co_return std::nullopt;

  std::optional<FirstMatch> first;
  // Stopped when the key is removed while the user is asked; watched from
  // the lookup on, so that no load or clear is missed.
  std::stop_source withdraw;
  KeyStore::Watch key_watch;
  {
    ReadGuard guard = co_await read_locked(core->keys.lock());
    for (const auto& key : core->keys.keys(guard)) {
      if (same_bytes(key.blob(), request->key_blob)) {
        first = FirstMatch{key.id(), key.name(), key.confirm()};
        if (key.confirm()) {
          key_watch =
              core->keys.watch_key(guard, key.id(), key.blob(), [withdraw]() mutable { withdraw.request_stop(); });
        }
        break;
      }
    }
  }
  if (!first) co_return std::nullopt;

  if (first->confirm) {
    if (client.slot && !client.slot->asking_person(withdraw)) co_return std::nullopt;
    // Checked again when its turn comes: one write may remove the keys of
    // several queued approvals, and the next in line must not be asked in
    // the moment before its own withdrawal arrives.
    ClientConnected still_wanted = [connected = std::move(client.connected), loaded = key_watch.still_loaded()] {
      return loaded() && (!connected || connected());
    };
    const bool allowed = co_await await_key_use_approval(core->hooks, first->name, client_name, std::move(still_wanted),
                                                         withdraw.get_token());
    // Picked for closing while the person decided: no signature for it.
    const bool still_served = !client.slot || client.slot->person_answered();
    if (!allowed || !still_served) co_return std::nullopt;
  }

  std::optional<Bytes> signature;
  {
    // The list may have been replaced or cleared while the user was asked:
    // only the same key under the same id may sign.
    ReadGuard guard = co_await read_locked(core->keys.lock());
    for (const auto& key : core->keys.keys(guard)) {
      if (key.is(first->id, request->key_blob)) {
        signature = keys::sign_with_loaded_key(key, request->data, request->flags);
        break;
      }
    }
  }
  if (!signature) co_return std::nullopt;

  core->hooks->notify_agent_key_used(first->id, first->name, client_name);

  Bytes reply;
  reply.reserve(5 + signature->size());
  WireWriter writer(reply);
  writer.u8(kSignResponse);
  writer.string(*signature);
  co_return reply;
}

}  // namespace tarnwick::agent
