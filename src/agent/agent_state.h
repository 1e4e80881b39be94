#pragma once
// AgentState: the application's managed native state, through which the
// handlers and commands on the main thread find the agent and the flags.
// Created once by the set-up step and never replaced.
//
// Thread-safety: the flags are atomics that guard nothing but themselves;
// everything else is immutable after construction.

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "agent/agent_core.h"

namespace tarnwick::agent {

struct AgentState {
  AgentState(std::string socket_path, std::shared_ptr<AgentCore> agent)
      : socket_path(std::move(socket_path)), agent(std::move(agent)) {}

  // UTF-8, invalid bytes replaced by U+FFFD.
  const std::string socket_path;
  const std::shared_ptr<AgentCore> agent;
  // Written by the agent server (release): true while it serves. The agent
  // thread holds its own reference.
  const std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<std::atomic<bool>> lock_on_sleep = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> tray_installed{false};

  bool agent_running() const { return running->load(std::memory_order_acquire); }

  bool lock_on_sleep_enabled() const { return lock_on_sleep->load(std::memory_order_acquire); }
  void set_lock_on_sleep(bool enabled) { lock_on_sleep->store(enabled, std::memory_order_release); }

  // True for the one caller that may build the tray now; at most one build is
  // under way at a time.
  bool claim_tray_build() { return !tray_installed.exchange(true, std::memory_order_acq_rel); }
  void tray_build_failed() { tray_installed.store(false, std::memory_order_release); }
  bool tray_is_installed() const { return tray_installed.load(std::memory_order_acquire); }
};

}  // namespace tarnwick::agent
