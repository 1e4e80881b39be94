#pragma once
// Which mutex guards which member, in a form clang checks at compile time
// (-Wthread-safety); under GCC the annotations expand to nothing. libstdc++'s
// std::mutex carries no annotations, hence the small Mutex and MutexLock here.
//
// Thread-safety: Mutex and MutexLock are what make others safe; a MutexLock
// belongs to the thread that made it.

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TARNWICK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARNWICK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) TARNWICK_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY TARNWICK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(mutex) TARNWICK_THREAD_ANNOTATION(guarded_by(mutex))
#define PT_GUARDED_BY(mutex) TARNWICK_THREAD_ANNOTATION(pt_guarded_by(mutex))
#define REQUIRES(...) TARNWICK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TARNWICK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TARNWICK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) TARNWICK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace tarnwick {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds `mutex` for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Releases the mutex while it waits for `condition`, and holds it again on
  // return (also on a spurious wake-up: call it in a loop on the predicate,
  // which then reads the guarded members under the mutex).
  void wait(std::condition_variable& condition) { condition.wait(lock_); }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tarnwick
