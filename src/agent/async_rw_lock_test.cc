/*
 * Exercises AsyncRwLock through its try calls, through blocking acquisitions on std::async
 * threads, and through coroutines on io_context runtimes driven by poll or run. Where a test needs
 * requests queued before it goes on, wait_for_queue polls snapshot instead of sleeping a fixed
 * time. Orderings are recorded under a std::mutex because notes come from both the writer thread
 * and the runtime's worker.
 */
#include "agent/async_rw_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

namespace tarnwick::agent {
namespace {

using namespace std::chrono_literals;

// Waits (briefly polling) until the lock shows `waiting` queued requests.
void wait_for_queue(const AsyncRwLock& lock, std::size_t waiting) {
  // The deadline bounds the poll, so a wrong count fails the assertion instead of hanging the
  // test.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (lock.snapshot().waiting != waiting && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(lock.snapshot().waiting, waiting);
}

TEST(AsyncRwLock, ReadersShareAndWriterIsAlone) {
  AsyncRwLock lock;
  ReadGuard a = lock.try_read();
  ReadGuard b = lock.try_read();
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(lock.try_write());
  a.reset();
  b.reset();
  WriteGuard w = lock.try_write();
  EXPECT_TRUE(w);
  EXPECT_FALSE(lock.try_read());
  EXPECT_FALSE(lock.try_write());
  w.reset();
  EXPECT_TRUE(lock.try_read());
}

TEST(AsyncRwLock, TryReadFailsWhileAWriterWaits) {
  AsyncRwLock lock;
  ReadGuard reader = lock.try_read();
  // Runs on its own thread because write_blocking parks until the reader below resets.
  auto writer = std::async(std::launch::async, [&] { return lock.write_blocking(); });
  wait_for_queue(lock, 1);
  // Only a reader holds the lock, yet try_read fails: free_for sees the non-empty queue.
  EXPECT_FALSE(lock.try_read()) << "a waiting writer holds back new readers";
  reader.reset();
  // The reset above released the last reader, and take_grantable granted the queued writer, which
  // wakes its thread.
  WriteGuard held = writer.get();
  EXPECT_TRUE(held);
  EXPECT_FALSE(lock.try_read()) << "and fails while the writer holds the lock";
}

// Requests are served in arrival order: a reader that comes after a queued
// writer waits for that writer, even though another reader holds the lock.
TEST(AsyncRwLock, QueuedWriterHoldsBackLaterReaders) {
  AsyncRwLock lock;
  asio::io_context runtime;
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard g(order_mutex);
    order.push_back(std::move(what));
  };

  ReadGuard first_reader = lock.try_read();
  auto writer = std::async(std::launch::async, [&] {
    WriteGuard guard = lock.write_blocking();
    note("writer");
    std::this_thread::sleep_for(20ms);
    note("writer done");
  });
  wait_for_queue(lock, 1);

  // Each reader suspends in async_read behind the writer, so the queue reaches 4 once the worker
  // starts them.
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        runtime,
        [&]() -> asio::awaitable<void> {
          ReadGuard guard = co_await lock.async_read(asio::use_awaitable);
          note("reader");
        },
        asio::detached);
  }
  std::thread worker([&] { runtime.run(); });
  wait_for_queue(lock, 4);
  // Gives any wrongly granted reader time to record itself before the order is checked.
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard g(order_mutex);
    EXPECT_TRUE(order.empty()) << "later readers must not pass the queued writer";
  }
  // Grants the writer alone. The readers are granted only when the writer's guard is destroyed,
  // after "writer done".
  first_reader.reset();
  writer.get();
  // run does not return while readers wait, because each queued waiter holds a work guard on its
  // executor.
  worker.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "writer done", "reader", "reader", "reader"}));
}

TEST(AsyncRwLock, ReleaseGrantsEveryLeadingReaderAndStopsAtAWriter) {
  AsyncRwLock lock;
  asio::io_context runtime;
  std::atomic<int> readers_in{0};
  std::atomic<bool> writer_in{false};
  // Holding the write lock makes all three coroutines queue: the two readers, then the writer.
  WriteGuard blocker = lock.try_write();
  auto spawn_reader = [&] {
    asio::co_spawn(
        runtime,
        [&]() -> asio::awaitable<void> {
          ReadGuard guard = co_await lock.async_read(asio::use_awaitable);
          ++readers_in;
          EXPECT_FALSE(writer_in.load());
        },
        asio::detached);
  };
  spawn_reader();
  spawn_reader();
  asio::co_spawn(
      runtime,
      [&]() -> asio::awaitable<void> {
        WriteGuard guard = co_await lock.async_write(asio::use_awaitable);
        EXPECT_EQ(readers_in.load(), 2);
        writer_in = true;
      },
      asio::detached);
  runtime.poll();
  EXPECT_EQ(lock.snapshot().waiting, 3u);
  // take_grantable grants both readers (readers_ 2) and stops at the writer, which is granted
  // after both readers release.
  blocker.reset();
  runtime.run();
  EXPECT_EQ(readers_in.load(), 2);
  EXPECT_TRUE(writer_in.load());
  const auto end = lock.snapshot();
  EXPECT_EQ(end.readers, 0u);
  EXPECT_FALSE(end.writer);
  EXPECT_EQ(end.waiting, 0u);
}

TEST(AsyncRwLock, GrantNeverRunsInsideTheRelease) {
  AsyncRwLock lock;
  asio::io_context runtime;
  bool granted = false;
  WriteGuard blocker = lock.try_write();
  asio::co_spawn(
      runtime,
      [&]() -> asio::awaitable<void> {
        ReadGuard guard = co_await lock.async_read(asio::use_awaitable);
        granted = true;
      },
      asio::detached);
  runtime.poll();
  // The grant only posts the coroutine's resumption, so nothing runs until the runtime is driven.
  blocker.reset();
  EXPECT_FALSE(granted);
  runtime.run();
  EXPECT_TRUE(granted);
}

// A runtime released while its coroutines wait must not leave them queued:
// the next writer would otherwise wait behind a reader that never comes.
TEST(AsyncRwLock, AbandonedWaitersAreDroppedAndTheQueueMovesOn) {
  AsyncRwLock lock;
  ReadGuard reader = lock.try_read();
  auto writer = std::async(std::launch::async, [&] { return lock.write_blocking(); });
  wait_for_queue(lock, 1);
  bool granted = false;
  {
    asio::io_context doomed;
    asio::co_spawn(
        doomed,
        [&]() -> asio::awaitable<void> {
          ReadGuard guard = co_await lock.async_read(asio::use_awaitable);
          granted = true;
        },
        asio::detached);
    doomed.poll();
    ASSERT_EQ(lock.snapshot().waiting, 2u);
    // Drops the coroutine reader whose handler runs on doomed and keeps the blocked writer, whose
    // context is null.
    lock.abandon_waiters(doomed);
    EXPECT_EQ(lock.snapshot().waiting, 1u);
  }
  // With the abandoned reader gone, this release grants the blocked writer directly.
  reader.reset();
  EXPECT_TRUE(writer.get());
  EXPECT_FALSE(granted);
}

TEST(AsyncRwLock, BlockingReadersShareWithCoroutineReaders) {
  AsyncRwLock lock;
  asio::io_context runtime;
  // The lock is free, so this returns at once without parking the main thread.
  ReadGuard main_reader = lock.read_blocking();
  bool coroutine_read = false;
  asio::co_spawn(
      runtime,
      [&]() -> asio::awaitable<void> {
        ReadGuard guard = co_await lock.async_read(asio::use_awaitable);
        coroutine_read = true;
      },
      asio::detached);
  // The coroutine reader shares the lock with main_reader because the queue is empty and no writer
  // holds it.
  runtime.run();
  EXPECT_TRUE(coroutine_read);
}

}  // namespace
}  // namespace tarnwick::agent
