#pragma once
// Test support for the agent: temporary folders, recording hooks with a gate
// for approvals, an in-process server on a runtime the test can tear down, and
// a blocking agent-protocol client. Header-only: it needs tarnwick_agent,
// which a test of the agent links already.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "agent/agent_connection.h"
#include "agent/agent_core.h"
#include "agent/agent_hooks.h"
#include "agent/agent_server.h"
#include "agent/key_store.h"
#include "base/wire.h"
#include "keys/key_input.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace tarnwick::agent::testing {

using namespace std::chrono_literals;

using tarnwick::testing::fixture_path;
using tarnwick::testing::read_file;

inline keys::KeyInput key_input(const std::string& id, const std::string& name, std::string_view text,
                                bool confirm = false) {
  keys::KeyInput input;
  input.id = id;
  input.name = name;
  input.private_key = SecretBuffer(text);
  input.confirm = confirm;
  return input;
}

inline keys::KeyInput fixture_key(const std::string& file, const std::string& id, const std::string& name,
                                  bool confirm = false) {
  return key_input(id, name, read_file(fixture_path(file)), confirm);
}

template <class... Inputs>
std::vector<keys::KeyInput> inputs(Inputs... each) {
  std::vector<keys::KeyInput> list;
  (list.push_back(std::move(each)), ...);
  return list;
}

// A fresh HOME for an in-process agent, its paths as filesystem paths.
class TempDir {
 public:
  std::filesystem::path path() const { return folder_.path(); }
  std::filesystem::path socket() const { return path() / ".tarnwick" / "agent.sock"; }

 private:
  tarnwick::testing::TempFolder folder_{"tarnwick-agent"};
};

// Records every approval asked and every notice. Approvals answer at once
// with `decide`, or, while the gate is closed, wait until the test opens it.
// A waiting approval that the agent withdraws returns at once, as the
// program's dialog closes, unless `ignore_withdrawal` is set: then it waits
// for the gate like a prompt that nobody takes down.
class RecordingHooks final : public AgentHooks {
 public:
  struct Approval {
    std::string key, client;
  };
  struct Notice {
    std::string id, name, client;
  };

  std::function<bool(const std::string& key)> decide = [](const std::string&) { return true; };

  void close_gate() {
    std::lock_guard lock(mutex_);
    gate_open_ = false;
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    gate_open_ = true;
    changed_.notify_all();
  }
  void ignore_withdrawal() {
    std::lock_guard lock(mutex_);
    heed_withdrawal_ = false;
  }

  bool authorize_agent_key_use(const std::string& key, const std::string& client,
                               std::stop_token withdrawn) const override {
    // Registered before the lock is taken and released after it is let go:
    // the callback takes the lock itself.
    std::stop_callback on_withdrawn(withdrawn, [this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    approvals_.push_back({key, client});
    most_at_once_ = std::max(most_at_once_, ++asking_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return gate_open_ || (heed_withdrawal_ && withdrawn.stop_requested()); });
    --asking_;
    if (!gate_open_) {
      ++withdrawn_;
      changed_.notify_all();
      return false;
    }
    const auto answer = decide;
    lock.unlock();
    return answer(key);
  }

  void notify_agent_key_used(const std::string& id, const std::string& name, const std::string& client) const override {
    std::lock_guard lock(mutex_);
    notices_.push_back({id, name, client});
    changed_.notify_all();
  }

  bool wait_for_approvals(std::size_t count, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return approvals_.size() >= count; });
  }
  bool wait_for_notices(std::size_t count, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return notices_.size() >= count; });
  }
  std::vector<Approval> approvals() const {
    std::lock_guard lock(mutex_);
    return approvals_;
  }
  std::vector<Notice> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  // The most approvals that were being asked at the same time.
  int most_at_once() const {
    std::lock_guard lock(mutex_);
    return most_at_once_;
  }
  // How many approvals were taken down by the agent before an answer.
  int withdrawn() const {
    std::lock_guard lock(mutex_);
    return withdrawn_;
  }
  bool wait_for_withdrawn(int count, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return withdrawn_ >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool gate_open_ = true;
  bool heed_withdrawal_ = true;
  mutable int withdrawn_ = 0;
  mutable std::vector<Approval> approvals_;
  mutable std::vector<Notice> notices_;
  mutable int asking_ = 0;
  mutable int most_at_once_ = 0;
};

// A blocking client of the agent protocol. Reads time out after 10 s so a
// broken agent fails the test instead of hanging it, and a reply longer than
// the agent may send (kMaxAgentMessage) is refused unread, so a broken length
// fails the test instead of allocating whatever it says.
class AgentClient {
 public:
  // Connects at once unless told to wait for connect().
  explicit AgentClient(const std::filesystem::path& socket_path, bool connect_now = true) : path_(socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (connect_now) connect();
  }
  bool connect() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    return connected_;
  }
  ~AgentClient() { close(); }
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send_raw(ByteView bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool send_message(ByteView message) { return send_raw(frame(message)); }

  // One reply message, or nothing when the agent closed the connection, the
  // read timed out or the reply claims more than kMaxAgentMessage bytes.
  std::optional<Bytes> read_message() {
    std::uint8_t header[4];
    if (!read_exact(header, 4)) return std::nullopt;
    const std::uint32_t length = *WireReader(header).u32();  // four bytes: always there
    if (length > kMaxAgentMessage) return std::nullopt;
    Bytes message(length);
    if (!read_exact(message.data(), length)) return std::nullopt;
    return message;
  }

  std::optional<Bytes> request(ByteView message) {
    if (!send_message(message)) return std::nullopt;
    return read_message();
  }

  // True when the agent closed the connection without writing anything (a
  // reset when it closed with our request still unread).
  bool closed_by_agent() {
    std::uint8_t byte;
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // True once the agent has closed or shut down the connection, within
  // `wait`; unread replies stay unread.
  bool hung_up_within(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR));
  }

  static Bytes frame(ByteView message) {
    Bytes out;
    WireWriter(out).string(message);
    return out;
  }

 private:
  bool read_exact(std::uint8_t* out, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
      const ssize_t n = ::recv(fd_, out + got, count - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::filesystem::path path_;
  int fd_ = -1;
  bool connected_ = false;
};

inline constexpr std::uint8_t message_number(AgentMessage type) { return static_cast<std::uint8_t>(type); }

// A message of `type` with `body` after its number.
inline Bytes agent_message(AgentMessage type, ByteView body = {}) {
  // Byte by byte: GCC 12 sees a bounds fault that is not there in a range
  // insert after the first byte.
  Bytes message{message_number(type)};
  for (const std::uint8_t byte : body) message.push_back(byte);
  return message;
}

inline Bytes sign_request(ByteView blob, ByteView data, std::optional<std::uint32_t> flags = 0) {
  Bytes message = agent_message(AgentMessage::kSignRequest);
  WireWriter writer(message);
  writer.string(blob);
  writer.string(data);
  if (flags) writer.u32(*flags);
  return message;
}

inline const Bytes kIdentitiesRequest = agent_message(AgentMessage::kRequestIdentities);
inline const Bytes kFailure = agent_message(AgentMessage::kFailure);
// An identities answer that lists no key.
inline const Bytes kNoIdentities = agent_message(AgentMessage::kIdentitiesAnswer, Bytes{0, 0, 0, 0});

// The (blob, comment) pairs of an identities answer.
inline std::optional<std::vector<std::pair<Bytes, std::string>>> parse_identities(ByteView answer) {
  WireReader reader(answer);
  if (reader.u8() != std::optional<std::uint8_t>(message_number(AgentMessage::kIdentitiesAnswer))) return std::nullopt;
  auto count = reader.u32();
  if (!count) return std::nullopt;
  std::vector<std::pair<Bytes, std::string>> entries;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto blob = reader.string();
    auto comment = reader.text();
    if (!blob || !comment) return std::nullopt;
    entries.emplace_back(Bytes(blob->begin(), blob->end()), std::string(*comment));
  }
  if (!reader.at_end()) return std::nullopt;
  return entries;
}

// serve_agent on a runtime of two workers that the test can release at will,
// as run_agent_thread does when its server ends.
class TestAgent {
 public:
  explicit TestAgent(std::filesystem::path socket_path, std::shared_ptr<AgentCore> core,
                     AgentServerOptions options = {})
      : socket_path_(std::move(socket_path)), core_(std::move(core)) {
    asio::co_spawn(runtime_, serve_agent(socket_path_, core_, running_, std::move(options)),
                   [this](std::exception_ptr, std::string error) { ended_.set_value(std::move(error)); });
    for (int i = 0; i < 2; ++i) workers_.emplace_back([this] { runtime_.run(); });
    ended_future_ = ended_.get_future();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && !serving()) {
      if (ended_future_.wait_for(0s) == std::future_status::ready) break;
      std::this_thread::sleep_for(2ms);
    }
  }
  ~TestAgent() {
    runtime_.stop();
    for (auto& worker : workers_) worker.join();
    core_->keys.lock().abandon_waiters(runtime_);
  }

  // Running and accepting: the socket file appears at bind, before the
  // server listens, so only a connection proves it.
  bool serving() const { return running_->load() && AgentClient(socket_path_).connected(); }
  const std::shared_ptr<std::atomic<bool>>& running() const { return running_; }
  // The runtime the agent serves on, for what it reports (its approvals).
  asio::io_context& runtime() { return runtime_; }
  // The server's error once it has ended, or nothing while it serves.
  std::optional<std::string> ended_with(std::chrono::milliseconds wait = 0ms) {
    if (ended_future_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    if (!error_) error_ = ended_future_.get();
    return error_;
  }

 private:
  std::filesystem::path socket_path_;
  std::shared_ptr<AgentCore> core_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  asio::io_context runtime_{2};
  std::promise<std::string> ended_;
  std::future<std::string> ended_future_;
  std::optional<std::string> error_;
  std::vector<std::thread> workers_;
};

}  // namespace tarnwick::agent::testing
