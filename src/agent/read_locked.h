#pragma once
// The read lock for a coroutine: at once when it is free, else in turn.

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/async_rw_lock.h"

namespace tarnwick::agent {

inline asio::awaitable<ReadGuard> read_locked(AsyncRwLock& lock) {
  if (ReadGuard guard = lock.try_read()) co_return guard;
  co_return co_await lock.async_read(asio::use_awaitable);
}

}  // namespace tarnwick::agent
