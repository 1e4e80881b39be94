#include "platform/main_context.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

namespace tarnwick::platform {
namespace {

// Hands over, from a thread of its own, work that records the thread it ran
// on; `held` goes with the work and breaks when the work is dropped unrun.
std::future<void> hand_over_from_another_thread(std::thread::id* ran_on) {
  auto held = std::make_shared<std::promise<void>>();
  std::future<void> waiter = held->get_future();
  std::thread([ran_on, held]() mutable {
    run_on_main_context([ran_on, held = std::move(held)] {
      *ran_on = std::this_thread::get_id();
      held->set_value();
    });
  }).join();
  return waiter;
}

void run_loop_once() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop, nullptr);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

TEST(MainContextHandover, WorkRunsOnTheLoopsThreadOrIsDroppedOnceTheLoopHasEnded) {
  open_main_context_handover();
  // Before the loop runs, nobody owns the context: the work waits for it
  // rather than running on the thread that handed it over.
  std::thread::id before{};
  std::future<void> before_done = hand_over_from_another_thread(&before);
  EXPECT_EQ(before, std::thread::id());
  run_loop_once();
  EXPECT_EQ(before, std::this_thread::get_id());
  EXPECT_NO_THROW(before_done.get());

  // Waiting when the loop ends for good, or handed over later: never run,
  // and the waiter hears of it at once.
  std::thread::id waiting{};
  std::future<void> waiting_done = hand_over_from_another_thread(&waiting);
  close_main_context_handover();
  std::thread::id later{};
  std::future<void> later_done = hand_over_from_another_thread(&later);
  run_loop_once();
  EXPECT_EQ(waiting, std::thread::id());
  EXPECT_EQ(later, std::thread::id());
  EXPECT_THROW(waiting_done.get(), std::future_error);
  EXPECT_THROW(later_done.get(), std::future_error);

  // A new loop takes work again.
  open_main_context_handover();
  std::thread::id reopened{};
  std::future<void> reopened_done = hand_over_from_another_thread(&reopened);
  run_loop_once();
  EXPECT_EQ(reopened, std::this_thread::get_id());
}

TEST(MainContextHandover, TheLoopsOwnThreadRunsWorkAtOnce) {
  open_main_context_handover();
  bool inner_ran_at_once = false;
  bool* flag = &inner_ran_at_once;
  std::thread::id outer{};
  run_on_main_context([&outer, flag] {
    outer = std::this_thread::get_id();
    bool ran = false;
    run_on_main_context([&ran] { ran = true; });
    *flag = ran;
  });
  run_loop_once();
  EXPECT_EQ(outer, std::this_thread::get_id());
  EXPECT_TRUE(inner_ran_at_once);
}

}  // namespace
}  // namespace tarnwick::platform
