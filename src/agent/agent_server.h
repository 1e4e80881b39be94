#pragma once
// The agent's socket server and the body of the "vault-agent" thread.
//
// The server prepares the socket's folder (mode 0700 at every start), refuses
// to start when another process already serves the socket, replaces a stale
// socket file, binds a socket of mode 0600, and serves each accepted client in
// a coroutine of its own. Only peers running as this process's user (or as
// root) are served; others are closed without a reply. Open client
// connections are capped (see ConnectionSlots): at the cap the longest-idle
// client makes way for a new one.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "agent/agent_connection.h"
#include "agent/peer_identity.h"

namespace tarnwick::agent {

struct AgentCore;

inline constexpr int kAgentWorkerThreads = 2;
inline constexpr char kAgentStartFailurePrefix[] = "SSH agent 無法啟動：";
inline constexpr char kAnotherAgentRunning[] = "已經有另一個Tarnwick在提供 SSH agent";

// Far more clients than one user runs at once (each ssh session holds one
// connection), and few enough that the agent never takes more than a small
// share of a desktop's descriptor limit.
inline constexpr std::size_t kMaxAgentConnections = 1024;

// The cap on open client connections for a process allowed `descriptor_limit`
// open descriptors: at most half of them, so that the other half stays for the
// rest of the program (the page's file commands, the window and the web view,
// the agent's own runtime), and at most kMaxAgentConnections. At least 1.
std::size_t agent_connection_cap(std::uint64_t descriptor_limit);

struct AgentServerOptions {
  std::shared_ptr<const PeerIdentity> peers = system_peer_identity();
  // 0: agent_connection_cap of the descriptor limit in force when the server
  // starts.
  std::size_t max_connections = 0;
  std::chrono::milliseconds frame_stall_limit = kAgentFrameStallLimit;
};

// Serves until an error stops it, and returns that error's description, after
// clearing `running` (release) and writing "SSH agent 無法啟動：<description>\n"
// to standard error. `running` is set (release) as the server starts.
asio::awaitable<std::string> serve_agent(std::filesystem::path socket_path, std::shared_ptr<AgentCore> core,
                                         std::shared_ptr<std::atomic<bool>> running, AgentServerOptions options = {});

// Runs serve_agent on a runtime of exactly 2 worker threads and returns when
// it has ended, after releasing the runtime (which ends every connection).
// Returns silently when the runtime cannot be built.
void run_agent_thread(std::filesystem::path socket_path, std::shared_ptr<AgentCore> core,
                      std::shared_ptr<std::atomic<bool>> running, AgentServerOptions options = {});

// Starts the detached "vault-agent" thread running run_agent_thread; false
// when the thread cannot be started (the agent then never runs).
bool start_agent_thread(std::filesystem::path socket_path, std::shared_ptr<AgentCore> core,
                        std::shared_ptr<std::atomic<bool>> running, AgentServerOptions options = {});

}  // namespace tarnwick::agent
