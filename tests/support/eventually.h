#pragma once
// Test support: waiting for something another thread or process does.

#include <chrono>
#include <thread>

namespace tarnwick::testing {

// Asks `done` every `step` until it holds (true) or `limit` has passed (false).
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace tarnwick::testing
