#include "agent/agent_server.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/agent_connection.h"
#include "agent/agent_core.h"
#include "agent/connection_slots.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace tarnwick::agent {
namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kResourceBackoff = std::chrono::milliseconds(100);

// Fills `address` for `path`, or answers the errno that binding such a path
// would meet: a path must fit sun_path with its terminating zero byte and may
// hold no zero byte of its own.
int socket_address(const std::filesystem::path& path, sockaddr_un& address) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) return EINVAL;
  if (text.size() >= sizeof address.sun_path) return ENAMETOOLONG;
  address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.data(), text.size());
  return 0;
}

// Whether a listener holds `path`. The probe does not wait: a listener whose
// queue is full (one planted to never accept, say) would hold a waiting
// connect for ever, and it holds the path all the same.
bool someone_serves(const std::filesystem::path& path) {
  sockaddr_un address;
  if (socket_address(path, address) != 0) return false;
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return false;
  int result;
  do {
    result = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  return result == 0 || errno == EAGAIN;
}

std::optional<std::string> prepare_folder(const std::filesystem::path& socket_path) {
  const auto folder = socket_path.parent_path();
  if (folder.empty()) return std::nullopt;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return os_error_text(error.value());
  if (::chmod(folder.c_str(), 0700) != 0) return os_error_text(errno);
  return std::nullopt;
}

// Makes way for the new socket, or answers why the server cannot start.
std::optional<std::string> clear_socket_path(const std::filesystem::path& socket_path) {
  struct stat status;
  if (::stat(socket_path.c_str(), &status) != 0) return std::nullopt;  // nothing there (links followed)
  if (someone_serves(socket_path)) return std::string(kAnotherAgentRunning);
  if (::unlink(socket_path.c_str()) != 0) return os_error_text(errno);
  return std::nullopt;
}

Result<int> listen_on(const std::filesystem::path& socket_path) {
  sockaddr_un address;
  if (int error = socket_address(socket_path, address); error != 0) return fail(os_error_text(error));
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return fail(os_error_text(errno));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), -1) != 0 || ::chmod(socket_path.c_str(), 0600) != 0) {
    return fail(os_error_text(errno));
  }
  return listener.release();
}

enum class AcceptFault { kRetry, kBackOff, kFatal };

AcceptFault classify_accept_error(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
      return AcceptFault::kRetry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFault::kBackOff;
    default:
      return AcceptFault::kFatal;
  }
}

// The soft limit on open descriptors in force now (0 when unknown).
rlim_t descriptor_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  return files.rlim_cur;
}

// Peers of another user are refused even though the modes would keep them
// out already: a folder or socket whose mode was loosened by hand must not
// hand the keys to other accounts.
bool peer_allowed(const std::optional<PeerCredentials>& credentials) {
  return credentials && (credentials->uid == ::geteuid() || credentials->uid == 0);
}

asio::awaitable<std::string> accept_clients(int listener_fd, std::shared_ptr<AgentCore> core,
                                            const AgentServerOptions& options) {
  auto executor = co_await asio::this_coro::executor;
  const asio::local::stream_protocol protocol;
  asio::local::stream_protocol::acceptor acceptor(executor);
  asio::error_code assign_error;
  acceptor.assign(protocol, listener_fd, assign_error);
  if (assign_error) {
    ::close(listener_fd);
    co_return os_error_text(assign_error.value());
  }
  const auto slots = ConnectionSlots::create(options.max_connections != 0 ? options.max_connections
                                                                          : agent_connection_cap(descriptor_limit()));
  if (!slots) co_return os_error_text(errno);
  asio::posix::stream_descriptor wake(executor);
  wake.assign(::dup(slots->wake_descriptor()), assign_error);
  if (assign_error) co_return os_error_text(assign_error.value());

  for (;;) {
    const int client_fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client_fd < 0) {
      const int error = errno;
      switch (classify_accept_error(error)) {
        case AcceptFault::kFatal:
          co_return os_error_text(error);
        case AcceptFault::kBackOff: {
          asio::steady_timer pause(executor, kResourceBackoff);
          co_await pause.async_wait(kNoThrow);
          continue;
        }
        case AcceptFault::kRetry:
          if (error == EAGAIN || error == EWOULDBLOCK) {
            auto [wait_error] = co_await acceptor.async_wait(asio::socket_base::wait_read, kNoThrow);
            if (wait_error) co_return os_error_text(wait_error.value());
          }
          continue;
      }
    }

    UniqueFd client(client_fd);
    const auto credentials = options.peers->credentials(client.get());
    if (!peer_allowed(credentials)) continue;
    std::string client_name = options.peers->process_name(credentials->pid);
    // Declared after `client`, so released before the descriptor closes. At
    // the cap the longest-idle connection is closed to make room; `wake`
    // tells when to look again.
    std::optional<ConnectionSlots::Slot> slot;
    while (!(slot = slots->try_take(client.get()))) {
      auto [wake_error] = co_await wake.async_wait(asio::posix::stream_descriptor::wait_read, kNoThrow);
      if (wake_error) co_return os_error_text(wake_error.value());
      std::uint64_t count;
      [[maybe_unused]] const auto cleared = ::read(wake.native_handle(), &count, sizeof count);
    }

    // A strand per connection: its stall timer and socket wait race within it.
    auto strand = asio::make_strand(executor);
    asio::local::stream_protocol::socket connection(strand);
    asio::error_code error;
    connection.assign(protocol, client.get(), error);
    if (error) continue;
    client.release();
    asio::co_spawn(strand,
                   serve_agent_connection(std::move(connection), std::move(client_name), core,
                                          AgentConnectionBounds{options.frame_stall_limit, std::move(*slot)}),
                   asio::detached);
  }
}

void write_start_failure(const std::string& description) {
  const std::string line = std::string(kAgentStartFailurePrefix) + description + "\n";
  std::size_t offset = 0;
  while (offset < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + offset, line.size() - offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    offset += static_cast<std::size_t>(n);
  }
}

asio::awaitable<std::string> serve_until_error(std::filesystem::path socket_path, std::shared_ptr<AgentCore> core,
                                               const AgentServerOptions& options) {
  if (auto error = prepare_folder(socket_path)) co_return std::move(*error);
  if (auto error = clear_socket_path(socket_path)) co_return std::move(*error);
  auto listener = listen_on(socket_path);
  if (!listener) co_return std::move(listener.error());
  co_return co_await accept_clients(*listener, std::move(core), options);
}

}  // namespace

std::size_t agent_connection_cap(std::uint64_t descriptor_limit) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(descriptor_limit / 2, 1, kMaxAgentConnections));
}

asio::awaitable<std::string> serve_agent(std::filesystem::path socket_path, std::shared_ptr<AgentCore> core,
                                         std::shared_ptr<std::atomic<bool>> running, AgentServerOptions options) {
  running->store(true, std::memory_order_release);
  std::string error;
  try {
    error = co_await serve_until_error(std::move(socket_path), std::move(core), options);
  } catch (const std::exception& fault) {
    error = fault.what();
  }
  running->store(false, std::memory_order_release);
  write_start_failure(error);
  co_return error;
}

void run_agent_thread(std::filesystem::path socket_path, std::shared_ptr<AgentCore> core,
                      std::shared_ptr<std::atomic<bool>> running, AgentServerOptions options) {
  std::optional<asio::io_context> runtime;
  std::vector<std::thread> workers;
  std::promise<void> ended;
  try {
    runtime.emplace(kAgentWorkerThreads);
  } catch (...) {
    return;  // no runtime, no agent: silently
  }
  // The workers start before the server, so a runtime that cannot be built
  // whole ends before anything was set up.
  auto keep_running = asio::make_work_guard(*runtime);
  // Ends every connection: queued lock requests of this runtime are dropped
  // first, then the runtime with the coroutines it still holds.
  auto release_runtime = [&] {
    keep_running.reset();
    runtime->stop();
    for (auto& worker : workers) worker.join();
    core->keys.lock().abandon_waiters(*runtime);
    runtime.reset();
  };
  try {
    for (int i = 0; i < kAgentWorkerThreads; ++i) {
      workers.emplace_back([&runtime] {
        for (;;) {
          try {
            runtime->run();
            return;
          } catch (...) {
            // A handler let an exception out; the runtime goes on.
          }
        }
      });
    }
    asio::co_spawn(*runtime, serve_agent(std::move(socket_path), core, std::move(running), std::move(options)),
                   [&ended](std::exception_ptr, std::string) { ended.set_value(); });
  } catch (...) {
    release_runtime();
    return;
  }
  ended.get_future().wait();
  release_runtime();
}

bool start_agent_thread(std::filesystem::path socket_path, std::shared_ptr<AgentCore> core,
                        std::shared_ptr<std::atomic<bool>> running, AgentServerOptions options) {
  try {
    std::thread([=]() mutable {
      ::pthread_setname_np(::pthread_self(), "vault-agent");
      run_agent_thread(std::move(socket_path), std::move(core), std::move(running), std::move(options));
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace tarnwick::agent
