#include "agent/agent_connection.h"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "agent/agent_core.h"
#include "agent/agent_signing.h"
#include "agent/read_locked.h"
#include "base/wire.h"

namespace tarnwick::agent {
namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<Bytes> identities_answer(AgentCore& core) {
  Bytes answer;
  WireWriter writer(answer);
  writer.u8(static_cast<std::uint8_t>(AgentMessage::kIdentitiesAnswer));
  ReadGuard guard = co_await read_locked(core.keys.lock());
  const auto& loaded = core.keys.keys(guard);
  writer.u32(static_cast<std::uint32_t>(loaded.size()));
  for (const auto& key : loaded) {
    writer.string(key.blob());
    writer.string(key.name());
  }
  co_return answer;
}

// The reply message to one request; the failure message unless answered.
asio::awaitable<Bytes> answer_request(const std::shared_ptr<AgentCore>& core, Bytes request,
                                      const std::string& client_name, int client_fd) {
  switch (static_cast<AgentMessage>(request[0])) {
    case AgentMessage::kRequestIdentities:
      co_return co_await identities_answer(*core);
    case AgentMessage::kSignRequest: {
      request.erase(request.begin());
      if (auto reply = co_await sign_with_agent_key(core, std::move(request), client_name,
                                                    [client_fd] { return socket_peer_connected(client_fd); })) {
        co_return std::move(*reply);
      }
      break;
    }
    default:
      break;
  }
  co_return Bytes{static_cast<std::uint8_t>(AgentMessage::kFailure)};
}

}  // namespace

asio::awaitable<void> serve_agent_connection(asio::local::stream_protocol::socket connection,
                                             std::string client_name, std::shared_ptr<AgentCore> core) {
  try {
    for (;;) {
      std::uint8_t header[4];
      auto [read_error, header_size] = co_await asio::async_read(connection, asio::buffer(header), kNoThrow);
      if (read_error) break;
      const std::uint32_t length = *WireReader(header).u32();  // four bytes: always there
      if (length == 0 || length > kMaxAgentMessage) break;

      Bytes request(length);
      auto [body_error, body_size] = co_await asio::async_read(connection, asio::buffer(request), kNoThrow);
      if (body_error) break;

      const Bytes reply = co_await answer_request(core, std::move(request), client_name, connection.native_handle());

      Bytes frame;
      frame.reserve(4 + reply.size());
      WireWriter writer(frame);
      writer.string(reply);
      auto [write_error, written] = co_await asio::async_write(connection, asio::buffer(frame), kNoThrow);
      if (write_error || written != frame.size()) break;
    }
  } catch (...) {
    // Out of memory or a fault in a hook: only this connection ends.
  }
}

}  // namespace tarnwick::agent
