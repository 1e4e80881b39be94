#include "agent/agent_connection.h"

#include <algorithm>
#include <tuple>
#include <variant>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/agent_core.h"
#include "agent/agent_signing.h"
#include "agent/read_locked.h"
#include "base/wire.h"

namespace tarnwick::agent {
namespace {

using Socket = asio::local::stream_protocol::socket;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kLengthSize = 4;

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
                                      const std::string& client_name, Socket& socket, ConnectionSlots::Slot& slot) {
  switch (static_cast<AgentMessage>(request[0])) {
    case AgentMessage::kRequestIdentities:
      co_return co_await identities_answer(*core);
    case AgentMessage::kSignRequest: {
      request.erase(request.begin());
      SigningClient client{&socket, &slot};
      if (auto reply = co_await sign_with_agent_key(core, std::move(request), client_name, std::move(client))) {
        co_return std::move(*reply);
      }
      break;
    }
    default:
      break;
  }
  co_return Bytes{static_cast<std::uint8_t>(AgentMessage::kFailure)};
}

// True once the socket is ready in `direction`; false on an error or when the
// frame's deadline passes first.
asio::awaitable<bool> ready_before(Socket& socket, asio::socket_base::wait_type direction,
                                   asio::steady_timer& deadline) {
  using namespace asio::experimental::awaitable_operators;
  const auto first = co_await (socket.async_wait(direction, kNoThrow) || deadline.async_wait(kNoThrow));
  co_return first.index() == 0 && !std::get<0>(std::get<0>(first));
}

// How many bytes can be read now, waiting for the first of them, until the
// frame's deadline when one is given; 0 at end of stream, on an error or when
// the deadline has passed.
asio::awaitable<std::size_t> bytes_ready(Socket& socket, asio::steady_timer* deadline) {
  for (;;) {
    asio::error_code error;
    const std::size_t ready = socket.available(error);
    if (error) co_return 0;
    if (ready > 0) co_return ready;
    // Nothing queued: the end of the stream, or nothing yet. Only a peek
    // tells, as a readiness that the socket reported may be stale (an edge
    // seen before earlier bytes were read).
    std::uint8_t first;
    socket.receive(asio::buffer(&first, 1), asio::socket_base::message_peek, error);
    if (!error) continue;
    if (error != asio::error::would_block) co_return 0;
    if (deadline) {
      if (!co_await ready_before(socket, asio::socket_base::wait_read, *deadline)) co_return 0;
    } else {
      std::tie(error) = co_await socket.async_wait(asio::socket_base::wait_read, kNoThrow);
      if (error) co_return 0;
    }
  }
}

// Reads until `buffer` holds `size` bytes. The buffer grows by what has
// arrived (at most doubling, never beyond `size`), so a client that announces
// a large frame and sends little of it costs little.
asio::awaitable<bool> read_into(Socket& socket, Bytes& buffer, std::size_t size, asio::steady_timer& deadline) {
  while (buffer.size() < size) {
    const std::size_t ready = co_await bytes_ready(socket, &deadline);
    if (ready == 0) co_return false;
    const std::size_t had = buffer.size();
    const std::size_t wanted = had + std::min(ready, size - had);
    if (wanted > buffer.capacity()) buffer.reserve(std::min(size, std::max(wanted, 2 * buffer.capacity())));
    buffer.resize(wanted);
    asio::error_code error;
    const std::size_t got = socket.read_some(asio::buffer(buffer.data() + had, wanted - had), error);
    buffer.resize(had + got);
    if (error || got == 0) co_return false;
  }
  co_return true;
}

// Writes all of `bytes`, waiting for room in the socket until the deadline.
asio::awaitable<bool> write_all(Socket& socket, ByteView bytes, asio::steady_timer& deadline) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    asio::error_code error;
    const std::size_t n = socket.write_some(asio::buffer(bytes.data() + sent, bytes.size() - sent), error);
    if (error == asio::error::would_block) {
      if (!co_await ready_before(socket, asio::socket_base::wait_write, deadline)) co_return false;
      continue;
    }
    if (error || n == 0) co_return false;
    sent += n;
  }
  co_return true;
}

// The next request message, or nothing when the connection is to end. The
// wait for its first byte has no limit; the rest of the frame must arrive
// within `stall_limit`.
asio::awaitable<std::optional<Bytes>> read_request(Socket& socket, asio::steady_timer& deadline,
                                                   std::chrono::milliseconds stall_limit) {
  if (co_await bytes_ready(socket, nullptr) == 0) co_return std::nullopt;
  deadline.expires_after(stall_limit);

  Bytes header;
  if (!co_await read_into(socket, header, kLengthSize, deadline)) co_return std::nullopt;
  const std::uint32_t length = *WireReader(header).u32();  // four bytes: always there
  if (length == 0 || length > kMaxAgentMessage) co_return std::nullopt;
  Bytes request;
  if (!co_await read_into(socket, request, length, deadline)) co_return std::nullopt;
  co_return request;
}

}  // namespace

asio::awaitable<void> serve_agent_connection(Socket connection, std::string client_name,
                                             std::shared_ptr<AgentCore> core, AgentConnectionBounds bounds) {
  // Declared in this order so that the slot is released before the socket
  // closes: the server may shut down the descriptor of a slot it holds.
  Socket socket = std::move(connection);
  ConnectionSlots::Slot slot = std::move(bounds.slot);
  try {
    socket.non_blocking(true);
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    for (;;) {
      auto request = co_await read_request(socket, deadline, bounds.frame_stall_limit);
      if (!request) break;
      // Picked for closing while the request came in: it is not answered.
      if (!slot.answering()) break;
      const Bytes reply = co_await answer_request(core, std::move(*request), client_name, socket, slot);

      Bytes frame;
      frame.reserve(kLengthSize + reply.size());
      WireWriter(frame).string(reply);
      // Answered: from here the client has our attention back, and a client
      // that does not take its reply is as idle as one that sends nothing.
      slot.waiting();
      deadline.expires_after(bounds.frame_stall_limit);
      if (!co_await write_all(socket, frame, deadline)) break;
    }
  } catch (...) {
    // Out of memory or a fault in a hook: only this connection ends.
  }
}

}  // namespace tarnwick::agent
