#pragma once
// Test support: waiting for something another thread or process does.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

namespace tarnwick::testing {

// How long a wait that will succeed may take by default: generous, since it
// costs nothing when the awaited thing comes, and a busy machine is slow.
inline constexpr std::chrono::seconds kGenerousWait{60};

// Asks `done` every `step` until it holds (true) or `limit` has passed (false).
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = kGenerousWait,
                std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// Runs `work` on a thread of its own and answers its result when that comes
// within `limit`, nothing when it does not. The thread is left to itself, so
// a call that must not block shows a hang as a failed test instead of
// becoming one; `work` must therefore own (capture by value) what it uses.
template <class Work>
auto answer_within(std::chrono::milliseconds limit, Work work) -> std::optional<std::invoke_result_t<Work&>> {
  using Answer = std::invoke_result_t<Work&>;
  auto answer = std::make_shared<std::promise<Answer>>();
  auto answered = answer->get_future();
  std::thread([answer, work = std::move(work)]() mutable { answer->set_value(work()); }).detach();
  if (answered.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return answered.get();
}

}  // namespace tarnwick::testing
