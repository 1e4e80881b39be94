#pragma once
// The memory that secrets live in: SecretBuffer and every container that
// passes a secret through (the JSON lexer's token buffers, the JSON text of
// answers that carry key texts). Its pages are marked to stay out of core
// dumps, and every block is overwritten with zeros before it is reused or
// returned to the system.
//
// Small blocks (up to 2 KiB) come from a pool of 64 KiB chunks: marking a
// single malloc block would need a page of its own for every passphrase or
// 32-byte scalar, a 4096-fold cost for the many small strings of a call's
// arguments. Larger blocks get pages of their own. The pool keeps its chunks
// for reuse.

#include <cstddef>
#include <new>
#include <string>

namespace tarnwick {

// How many bytes a request of `bytes` really gets: all of them may be used.
std::size_t secret_block_size(std::size_t bytes);

// A block of secret_block_size(bytes) bytes. Throws std::bad_alloc.
[[nodiscard]] void* allocate_secret_memory(std::size_t bytes);

// Wipes the whole block (as sized by secret_block_size(bytes), `bytes` being
// the size it was allocated with), tells the test observer, then gives it
// back.
void free_secret_memory(void* block, std::size_t bytes) noexcept;

// Test hook: called with (block, size) after the wipe and before the block is
// given back, so a test can check that it reads as zeros.
using WipeObserver = void (*)(const void* block, std::size_t bytes);
void set_wipe_observer(WipeObserver observer);

// For standard containers that carry secrets. Short strings kept inside the
// container object itself never reach the allocator: whoever owns such an
// object wipes its storage as well.
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_secret_memory(count * sizeof(T)));
  }
  void deallocate(T* block, std::size_t count) noexcept { free_secret_memory(block, count * sizeof(T)); }

  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

}  // namespace tarnwick
