#pragma once
// AsyncRwLock: a fair reader-writer lock shared between Asio coroutines and
// plain threads. Requests are served first come, first served: while a writer
// waits, readers that ask after it wait too, so a stream of readers cannot
// starve a writer. Any number of readers hold it together; a writer alone.
//
// Acquisition:
//   - try_read / try_write never wait; try_read fails while a writer holds the
//     lock or waits for it.
//   - async_read / async_write complete on the handler's associated executor
//     (never inside the call, never inside a release) with a guard.
//   - read_blocking / write_blocking park the calling thread.
//     REQUIRES: the caller does not run the tasks of a runtime whose
//     coroutines may hold or wait for this lock (the main thread, not an agent
//     worker), or the wait can never end.
//
// Thread-safety: safe for concurrent use; every member may be called from any
// thread.
// Lifetime: the lock must outlive every guard and every queued request.

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>

#include "base/thread_annotations.h"

namespace tarnwick::agent {

class AsyncRwLock;

// Holds the lock until destroyed or reset. Move-only; an empty guard holds
// nothing.
template <bool kWrite>
class [[nodiscard]] LockGuard {
 public:
  LockGuard() = default;
  ~LockGuard() { reset(); }
  LockGuard(LockGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  LockGuard& operator=(LockGuard&& other) noexcept {
    if (this != &other) {
      reset();
      lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

  explicit operator bool() const { return lock_ != nullptr; }
  const AsyncRwLock* lock() const { return lock_; }
  void reset();

 private:
  friend class AsyncRwLock;
  explicit LockGuard(AsyncRwLock* lock) : lock_(lock) {}  // adopts a grant
  AsyncRwLock* lock_ = nullptr;
};

using ReadGuard = LockGuard<false>;
using WriteGuard = LockGuard<true>;

class AsyncRwLock {
 public:
  AsyncRwLock() = default;
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Empty guard when the lock is not free for a reader right now.
  ReadGuard try_read();
  WriteGuard try_write();

  ReadGuard read_blocking();
  WriteGuard write_blocking();

  // Completion signature void(ReadGuard).
  template <class Token>
  auto async_read(Token&& token) {
    return asio::async_initiate<Token, void(ReadGuard)>(
        [this](auto handler) { this->enqueue_async<false>(std::move(handler)); }, token);
  }
  // Completion signature void(WriteGuard).
  template <class Token>
  auto async_write(Token&& token) {
    return asio::async_initiate<Token, void(WriteGuard)>(
        [this](auto handler) { this->enqueue_async<true>(std::move(handler)); }, token);
  }

  // Drops, without completing them, the queued requests whose handlers run on
  // `context`. Called before a runtime is destroyed, so that no request
  // outlives the context its coroutine lives in.
  void abandon_waiters(const asio::execution_context& context);

  // For tests and diagnostics: a snapshot that may be stale at once.
  struct Snapshot {
    std::size_t readers;
    bool writer;
    std::size_t waiting;
  };
  Snapshot snapshot() const;

 private:
  template <bool>
  friend class LockGuard;

  struct Waiter {
    explicit Waiter(bool write, const asio::execution_context* context) : write(write), context(context) {}
    virtual ~Waiter() = default;
    // Called outside the lock's mutex, with the grant already counted.
    virtual void grant(AsyncRwLock* lock) = 0;
    const bool write;
    const asio::execution_context* const context;  // null for a blocked thread
  };

  template <bool kWrite, class Handler>
  struct AsyncWaiter final : Waiter {
    AsyncWaiter(Handler h, const asio::execution_context* context)
        : Waiter(kWrite, context), handler(std::move(h)), work(asio::make_work_guard(handler)) {}
    void grant(AsyncRwLock* lock) override {
      LockGuard<kWrite> guard(lock);
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [h = std::move(handler), g = std::move(guard)]() mutable { std::move(h)(std::move(g)); });
      work.reset();
    }
    Handler handler;
    decltype(asio::make_work_guard(std::declval<Handler&>())) work;
  };

  struct BlockedThread;
  template <bool kWrite>
  LockGuard<kWrite> acquire_blocking();

  template <bool kWrite, class Handler>
  void enqueue_async(Handler handler) {
    const auto& context = asio::query(asio::get_associated_executor(handler), asio::execution::context);
    if (auto waiter = enqueue_or_take(std::make_unique<AsyncWaiter<kWrite, Handler>>(std::move(handler), &context))) {
      waiter->grant(this);
    }
  }

  // Counts an immediate grant and hands the waiter back, or queues it and
  // returns null.
  std::unique_ptr<Waiter> enqueue_or_take(std::unique_ptr<Waiter> waiter) EXCLUDES(mutex_);

  bool free_for(bool write) const REQUIRES(mutex_);
  // Counts the grants of the queue's front and moves their waiters to
  // `granted`.
  void take_grantable(std::vector<std::unique_ptr<Waiter>>& granted) REQUIRES(mutex_);
  void release(bool write) EXCLUDES(mutex_);

  mutable Mutex mutex_;
  std::size_t readers_ GUARDED_BY(mutex_) = 0;
  bool writer_ GUARDED_BY(mutex_) = false;
  std::deque<std::unique_ptr<Waiter>> queue_ GUARDED_BY(mutex_);
};

template <bool kWrite>
void LockGuard<kWrite>::reset() {
  if (auto* lock = std::exchange(lock_, nullptr)) lock->release(kWrite);
}

}  // namespace tarnwick::agent
