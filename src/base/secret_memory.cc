#include "base/secret_memory.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#define TARNWICK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNWICK_ASAN 1
#endif
#endif
#ifdef TARNWICK_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace tarnwick {
namespace {

constexpr std::size_t kSmallestBlock = 16;
constexpr std::size_t kLargestPooledBlock = 2048;
constexpr std::size_t kClassCount = std::bit_width(kLargestPooledBlock / kSmallestBlock);  // 16 … 2048
constexpr std::size_t kChunkBytes = 64 * 1024;

std::atomic<WipeObserver> wipe_observer{nullptr};

// The pool hides its free blocks from the address sanitizer, which cannot see
// inside it otherwise: a use after release is still reported.
void hide(void* block, std::size_t bytes) {
#ifdef TARNWICK_ASAN
  ASAN_POISON_MEMORY_REGION(block, bytes);
#else
  (void)block;
  (void)bytes;
#endif
}
void show(void* block, std::size_t bytes) {
#ifdef TARNWICK_ASAN
  ASAN_UNPOISON_MEMORY_REGION(block, bytes);
#else
  (void)block;
  (void)bytes;
#endif
}

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

void* map_pages(std::size_t bytes) {
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  // Best effort: where the kernel cannot mark them, the pages still work.
  (void)::madvise(pages, bytes, MADV_DONTDUMP);
  return pages;
}

// Size classes of powers of two; a released block waits on its class's list.
class Pool {
 public:
  void* take(std::size_t size) {
    const std::size_t index = std::bit_width(size / kSmallestBlock) - 1;
    std::lock_guard lock(mutex_);
    if (FreeBlock* block = free_[index]) {
      show(block, size);
      free_[index] = block->next;
      block->next = nullptr;  // the block is handed out all zeros
      return block;
    }
    if (static_cast<std::size_t>(chunk_end_ - chunk_next_) < size) {
      chunk_next_ = static_cast<std::byte*>(map_pages(kChunkBytes));
      chunk_end_ = chunk_next_ + kChunkBytes;
      hide(chunk_next_, kChunkBytes);
    }
    std::byte* block = chunk_next_;
    chunk_next_ += size;
    show(block, size);
    return block;
  }

  // `block` was wiped.
  void give_back(void* block, std::size_t size) {
    const std::size_t index = std::bit_width(size / kSmallestBlock) - 1;
    std::lock_guard lock(mutex_);
    auto* free_block = static_cast<FreeBlock*>(block);
    free_block->next = free_[index];
    free_[index] = free_block;
    hide(block, size);
  }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };

  std::mutex mutex_;
  std::array<FreeBlock*, kClassCount> free_{};
  std::byte* chunk_next_ = nullptr;
  std::byte* chunk_end_ = nullptr;
};

// Never destroyed: secrets may still be released while static objects go.
Pool& pool() {
  static Pool* const instance = new Pool();
  return *instance;
}

}  // namespace

std::size_t secret_block_size(std::size_t bytes) {
  if (bytes <= kLargestPooledBlock) return std::bit_ceil(std::max(bytes, kSmallestBlock));
  const std::size_t page = page_size();
  if (bytes > std::size_t(-1) - page) throw std::bad_alloc();
  return (bytes + page - 1) / page * page;
}

void* allocate_secret_memory(std::size_t bytes) {
  const std::size_t size = secret_block_size(bytes);
  if (size <= kLargestPooledBlock) return pool().take(size);
  return map_pages(size);
}

void free_secret_memory(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  const std::size_t size = secret_block_size(bytes);
  OPENSSL_cleanse(block, size);
  if (auto observer = wipe_observer.load()) observer(block, size);
  if (size <= kLargestPooledBlock) {
    pool().give_back(block, size);
  } else {
    ::munmap(block, size);
  }
}

void set_wipe_observer(WipeObserver observer) { wipe_observer.store(observer); }

}  // namespace tarnwick
