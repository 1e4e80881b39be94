#pragma once
// Test support: watches the blocks that secret memory gives back while the
// watch lives. Every block must read as zeros once wiped; the blocks of at
// least `size_of_interest` bytes (large enough to have held the secret a test
// passes through) are counted, so a test can tell that the buffers it
// expects were among them.

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "base/secret_memory.h"

namespace tarnwick::testing {

class WipeWatch {
 public:
  explicit WipeWatch(std::size_t size_of_interest) {
    counts().size_of_interest = size_of_interest;
    reset();
    set_wipe_observer(&observe);
  }
  ~WipeWatch() { set_wipe_observer(nullptr); }
  WipeWatch(const WipeWatch&) = delete;
  WipeWatch& operator=(const WipeWatch&) = delete;

  // Blocks given back with a byte that is not zero.
  int dirty_blocks() const { return counts().dirty; }
  // Blocks of at least size_of_interest bytes given back.
  int blocks_of_interest() const { return counts().of_interest; }
  void reset() {
    counts().dirty = 0;
    counts().of_interest = 0;
  }

 private:
  struct Counts {
    std::size_t size_of_interest = 0;
    std::atomic<int> dirty{0};
    std::atomic<int> of_interest{0};
  };
  static Counts& counts() {
    static Counts instance;
    return instance;
  }
  static void observe(const void* block, std::size_t bytes) {
    const auto* first = static_cast<const unsigned char*>(block);
    if (!std::all_of(first, first + bytes, [](unsigned char c) { return c == 0; })) ++counts().dirty;
    if (bytes >= counts().size_of_interest) ++counts().of_interest;
  }
};

}  // namespace tarnwick::testing
