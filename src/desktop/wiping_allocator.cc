#include "desktop/wiping_allocator.h"

#include <openssl/crypto.h>

#include <atomic>

namespace tarnwick::desktop {
namespace {
std::atomic<WipeObserver> wipe_observer{nullptr};
}  // namespace

void wipe_and_free(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  OPENSSL_cleanse(block, bytes);
  if (auto observer = wipe_observer.load()) observer(block, bytes);
  ::operator delete(block);
}

void set_wipe_observer(WipeObserver observer) { wipe_observer.store(observer); }

}  // namespace tarnwick::desktop
