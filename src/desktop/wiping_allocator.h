#pragma once
// An allocator that overwrites every block with zeros before handing it back,
// for containers that pass secrets through (the JSON lexer's token buffers,
// the JSON text of answers that carry key texts). Short strings kept inside
// the container object itself never reach the allocator: whoever owns such an
// object wipes its storage as well.

#include <cstddef>
#include <new>
#include <string>

namespace tarnwick::desktop {

// Wipes `bytes` bytes at `block`, tells the test observer, then frees it.
void wipe_and_free(void* block, std::size_t bytes) noexcept;

// Test hook: called with (block, bytes) after the wipe and before the free.
using WipeObserver = void (*)(const void* block, std::size_t bytes);
void set_wipe_observer(WipeObserver observer);

template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(::operator new(count * sizeof(T)));
  }
  void deallocate(T* block, std::size_t count) noexcept { wipe_and_free(block, count * sizeof(T)); }

  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

}  // namespace tarnwick::desktop
