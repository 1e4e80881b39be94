#include "fuzz/fuzz_support.h"

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "agent/agent_connection.h"
#include "agent/agent_core.h"
#include "agent/agent_hooks.h"
#include "agent/agent_signing.h"
#include "agent/key_store.h"
#include "tests/reliability/signature_check.h"

namespace tarnwick::fuzz {
namespace {

using Socket = asio::local::stream_protocol::socket;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}

class AllowingHooks final : public agent::AgentHooks {
 public:
  bool authorize_agent_key_use(const std::string&, const std::string&, std::stop_token) const override { return true; }
  void notify_agent_key_used(const std::string&, const std::string&, const std::string&) const override {}
};

asio::awaitable<void> send_all_then_close(Socket& socket, ByteView input) {
  co_await asio::async_write(socket, asio::buffer(input.data(), input.size()), kNoThrow);
  asio::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> read_to_end(Socket& socket, Bytes& out) {
  std::uint8_t chunk[4096];
  for (;;) {
    auto [error, count] = co_await socket.async_read_some(asio::buffer(chunk), kNoThrow);
    out.insert(out.end(), chunk, chunk + count);
    if (error) co_return;
  }
}

}  // namespace

std::optional<std::uint32_t> announced_bcrypt_rounds(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  const std::size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  std::string_view body = text.substr(begin + kBegin.size());
  body = body.substr(0, body.find("-----"));
  // Only the header matters: magic, cipher, kdf name, kdf options.
  Bytes bytes;
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (char c : body) {
    if (!is_base64_char(c)) continue;
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(base64_value(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(accumulator >> bits));
    }
  }
  WireReader reader(bytes);
  if (!reader.raw(15)) return std::nullopt;  // "openssh-key-v1\0"
  const auto cipher = reader.string();
  const auto kdf = reader.string();
  const auto options = reader.string();
  if (!cipher || !kdf || !options) return std::nullopt;
  WireReader option_reader(*options);
  if (!option_reader.string()) return std::nullopt;
  return option_reader.u32();
}

struct FuzzAgent::Impl {
  std::shared_ptr<agent::AgentCore> core = std::make_shared<agent::AgentCore>(std::make_shared<AllowingHooks>());
};

FuzzAgent& FuzzAgent::instance() {
  static FuzzAgent* agent = new FuzzAgent();  // lives for the whole run
  return *agent;
}

FuzzAgent::FuzzAgent() : impl_(std::make_shared<Impl>()) {
  std::signal(SIGPIPE, SIG_IGN);
  struct Key {
    const char* file;
    const char* name;
    bool confirm;
  };
  const Key keys[] = {
      {"keys/openssh-ed25519", "ed25519", false}, {"keys/openssh-ecdsa256", "p256", true},
      {"keys/openssh-ecdsa384", "p384", false},   {"keys/openssh-ecdsa521", "p521", false},
      {"keys/openssh-rsa2048", "rsa", false},
  };
  std::vector<keys::KeyInput> inputs;
  for (const Key& key : keys) {
    keys::KeyInput input;
    input.id = key.name;
    input.name = key.name;
    input.private_key = SecretBuffer(read_fixture(key.file));
    input.confirm = key.confirm;
    inputs.push_back(std::move(input));
  }
  const auto results = agent::set_agent_keys_blocking(*impl_->core, std::move(inputs));
  for (const auto& result : results) {
    if (result.error) broken_harness(result.error->c_str());
  }
  identities_answer_ = converse(frame(Bytes{11}));
  if (identities_answer_.size() < 4) broken_harness("no identities answer");
  identities_answer_.erase(identities_answer_.begin(), identities_answer_.begin() + 4);
  WireReader reader(identities_answer_);
  reader.u8();
  const auto count = reader.u32();
  for (std::uint32_t i = 0; count && i < *count; ++i) {
    const auto blob = reader.string();
    reader.string();
    if (!blob) broken_harness("bad identities answer");
    blobs_.emplace_back(blob->begin(), blob->end());
  }
  if (blobs_.size() != std::size(keys)) broken_harness("not every key loaded");
}

Bytes FuzzAgent::converse(ByteView input) {
  asio::io_context runtime(1);
  Socket agent_side(runtime), client_side(runtime);
  asio::local::connect_pair(agent_side, client_side);
  Bytes replies;
  asio::co_spawn(runtime, agent::serve_agent_connection(std::move(agent_side), "fuzz", impl_->core), asio::detached);
  asio::co_spawn(runtime, send_all_then_close(client_side, input), asio::detached);
  asio::co_spawn(runtime, read_to_end(client_side, replies), asio::detached);
  runtime.run();
  return replies;
}

std::optional<Bytes> FuzzAgent::sign(ByteView body) {
  asio::io_context runtime(1);
  std::optional<Bytes> reply;
  asio::co_spawn(runtime, agent::sign_with_agent_key(impl_->core, Bytes(body.begin(), body.end()), "fuzz"),
                 [&reply](std::exception_ptr fault, std::optional<Bytes> answer) {
                   if (fault) broken_harness("sign_with_agent_key threw");
                   reply = std::move(answer);
                 });
  runtime.run();
  return reply;
}

void check_reply(FuzzAgent& agent, ByteView request, ByteView reply) {
  FUZZ_CHECK(!request.empty() && !reply.empty());
  if (reply.size() == 1 && reply[0] == 5) return;
  if (request[0] == 11) {
    FUZZ_CHECK(
        std::equal(reply.begin(), reply.end(), agent.identities_answer().begin(), agent.identities_answer().end()));
    return;
  }
  FUZZ_CHECK(request[0] == 13);
  WireReader body(request.subspan(1));
  const auto blob = body.string();
  const auto data = body.string();
  FUZZ_CHECK(blob && data);
  const std::uint32_t flags = body.remaining() >= 4 ? *body.u32() : 0;
  FUZZ_CHECK(reliability::sign_reply_verifies(*blob, *data, reply, flags));
}

}  // namespace tarnwick::fuzz
