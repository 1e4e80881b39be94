/*
 * Implements the lock's bookkeeping: a mutex guards a reader count, a writer flag and a FIFO queue
 * of waiters. Every acquisition checks free_for, so any queued request holds back newcomers. A
 * request either takes the lock at once or joins the queue. release and abandon_waiters count
 * grants from the queue front under the mutex, then call grant on the chosen waiters after
 * unlocking. Blocked threads park on a private condition variable that their waiter sets.
 */
#include "agent/async_rw_lock.h"

#include <condition_variable>

namespace tarnwick::agent {

// The State is shared because the waiter object is destroyed once release finishes granting, while
// the parked thread still reads the flag.
struct AsyncRwLock::BlockedThread final : Waiter {
  struct State {
    Mutex mutex;
    std::condition_variable granted_cv;
    bool granted GUARDED_BY(mutex) = false;
  };
  BlockedThread(bool write, std::shared_ptr<State> state) : Waiter(write, nullptr), state(std::move(state)) {}
  // The flag is set under the state's mutex, so the waiting loop cannot miss the notification
  // between its check and its wait.
  void grant(AsyncRwLock*) override {
    MutexLock lock(state->mutex);
    state->granted = true;
    state->granted_cv.notify_one();
  }
  std::shared_ptr<State> state;
};

AsyncRwLock::~AsyncRwLock() = default;

// With an empty queue and no writer, and readers_ at 2, a reader is free but a writer is not. Any
// queued request makes this false even for a reader, which keeps arrival order.
bool AsyncRwLock::free_for(bool write) const {
  if (!queue_.empty() || writer_) return false;
  return !write || readers_ == 0;
}

std::unique_ptr<AsyncRwLock::Waiter> AsyncRwLock::enqueue_or_take(std::unique_ptr<Waiter> waiter) {
  MutexLock lock(mutex_);
  // An immediate grant is counted here and handed back, so the caller grants it outside the mutex.
  if (free_for(waiter->write)) {
    if (waiter->write) {
      writer_ = true;
    } else {
      ++readers_;
    }
    return waiter;
  }
  queue_.push_back(std::move(waiter));
  return nullptr;
}

ReadGuard AsyncRwLock::try_read() {
  MutexLock lock(mutex_);
  if (!free_for(false)) return {};
  ++readers_;
  return ReadGuard(this);
}

WriteGuard AsyncRwLock::try_write() {
  MutexLock lock(mutex_);
  if (!free_for(true)) return {};
  writer_ = true;
  return WriteGuard(this);
}

template <bool kWrite>
LockGuard<kWrite> AsyncRwLock::acquire_blocking() {
  auto state = std::make_shared<BlockedThread::State>();
  // A null return means the request was queued; release or abandon_waiters counts its grant later
  // and sets the flag.
  if (!enqueue_or_take(std::make_unique<BlockedThread>(kWrite, state))) {
    MutexLock lock(state->mutex);
    while (!state->granted) lock.wait(state->granted_cv);
  }
  // The guard adopts a grant that is already counted; it does not touch readers_ or writer_.
  return LockGuard<kWrite>(this);
}

ReadGuard AsyncRwLock::read_blocking() { return acquire_blocking<false>(); }
WriteGuard AsyncRwLock::write_blocking() { return acquire_blocking<true>(); }

// With queue [R, R, W, R] and readers_ 0, both R are granted (readers_ 2) and the loop stops at W.
// The last R stays behind W. A granted writer sets writer_, which ends the loop.
void AsyncRwLock::take_grantable(std::vector<std::unique_ptr<Waiter>>& granted) {
  while (!queue_.empty() && !writer_) {
    Waiter& front = *queue_.front();
    if (front.write) {
      if (readers_ != 0) break;
      writer_ = true;
    } else {
      ++readers_;
    }
    granted.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
}

void AsyncRwLock::release(bool write) {
  std::vector<std::unique_ptr<Waiter>> granted;
  {
    MutexLock lock(mutex_);
    if (write) {
      writer_ = false;
    } else {
      --readers_;
    }
    take_grantable(granted);
  }
  // Outside the mutex, because grant takes the waiter's own mutex or posts to an executor.
  for (auto& waiter : granted) waiter->grant(this);
}

void AsyncRwLock::abandon_waiters(const asio::execution_context& context) {
  std::vector<std::unique_ptr<Waiter>> abandoned;
  std::vector<std::unique_ptr<Waiter>> granted;
  {
    MutexLock lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      // Blocked threads carry a null context, so they are never abandoned here.
      if ((*it)->context == &context) {
        abandoned.push_back(std::move(*it));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
    // A writer that was holding back later readers may have gone.
    take_grantable(granted);
  }
  for (auto& waiter : granted) waiter->grant(this);
  // Destroying a handler may release other guards: outside the mutex.
  abandoned.clear();
}

AsyncRwLock::Snapshot AsyncRwLock::snapshot() const {
  MutexLock lock(mutex_);
  return {readers_, writer_, queue_.size()};
}

}  // namespace tarnwick::agent
