#pragma once
// Test support: waiting on the thread that runs the default main context,
// which must keep iterating for the awaited callbacks to run at all.

#include <glib.h>

#include <chrono>

#include "tests/support/eventually.h"

namespace tarnwick::testing {

// Iterates the default main context until `done` holds (true) or `limit`
// has passed (false).
template <class Predicate>
bool spin_until(Predicate done, std::chrono::milliseconds limit = kGenerousWait) {
  return eventually(
      [&] {
        g_main_context_iteration(nullptr, FALSE);
        return done();
      },
      limit, std::chrono::milliseconds(1));
}

inline void spin_for(std::chrono::milliseconds span) {
  spin_until([] { return false; }, span);
}

}  // namespace tarnwick::testing
