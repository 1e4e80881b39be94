#include "agent/agent_signing.h"

#include <algorithm>
#include <cstdint>
#include <ranges>
#include <stop_token>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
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

// Waits until the client hangs up, then withdraws the approval; ends
// without withdrawing when cancelled (the approval was answered first). A
// wait for errors completes only on a hang-up or a socket error, never on
// data or on a client that merely shut down its sending side, and it sees a
// hang-up that came before it started.
asio::awaitable<void> withdraw_on_hang_up(asio::local::stream_protocol::socket& connection,
                                          std::stop_source withdraw) {
  auto [error] = co_await connection.async_wait(asio::socket_base::wait_error,
                                                asio::experimental::as_tuple(asio::use_awaitable));
  if (error == asio::error::operation_aborted) co_return;
  // Any other failure of the wait leaves the connection unusable as well.
  withdraw.request_stop();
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
  // Stopped when the key is removed (watched from the lookup on, so that no
  // load or clear is missed), when the client hangs up, or when the
  // connection is picked for closing while the user is asked.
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
    // the moment before its own withdrawal arrives; nor may a client that
    // hung up in the moment before its watch saw it.
    const int client_fd = client.connection ? client.connection->native_handle() : -1;
    ConnectedWithKeyLoaded connected_with_key_loaded = [client_fd, loaded = key_watch.still_loaded()] {
      return loaded() && (client_fd < 0 || socket_peer_connected(client_fd));
    };
    auto approval = await_key_use_approval(core->hooks, first->name, client_name,
                                           std::move(connected_with_key_loaded), withdraw.get_token());
    bool allowed;
    if (client.connection) {
      using namespace asio::experimental::awaitable_operators;
      const auto first_done = co_await (std::move(approval) || withdraw_on_hang_up(*client.connection, withdraw));
      allowed = first_done.index() == 0 && std::get<0>(first_done);
    } else {
      allowed = co_await std::move(approval);
    }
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
