/*
 * SecretBuffer keeps its bytes in blocks from allocate_secret_memory. It grows by filling a fresh
 * block in grown() and move-assigning it over *this, so the old block is released only after the
 * copy. Every path that drops a block goes through release(): the destructor, clear, and move
 * assignment. release() hands the block and its capacity to free_secret_memory, which wipes it. A
 * moved-from buffer is left with a null block and zero size and capacity.
 */
#include "base/secret_buffer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/secret_memory.h"

namespace tarnwick {

SecretBuffer::SecretBuffer(std::size_t size) { resize(size); }

SecretBuffer::SecretBuffer(std::span<const std::uint8_t> bytes) { append(bytes); }

SecretBuffer::SecretBuffer(std::string_view text) { append(text); }

SecretBuffer::~SecretBuffer() { release(); }

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBuffer SecretBuffer::clone() const { return SecretBuffer(bytes()); }

// The caller passes a capacity of at least size_ plus tail.size(). The old block is only read, so
// tail may view it.
SecretBuffer SecretBuffer::grown(std::size_t capacity, std::span<const std::uint8_t> tail) const {
  SecretBuffer out;
  out.data_ = static_cast<std::uint8_t*>(allocate_secret_memory(capacity));
  out.capacity_ = capacity;
  if (size_ != 0) std::memcpy(out.data_, data_, size_);
  if (!tail.empty()) std::memcpy(out.data_ + size_, tail.data(), tail.size());
  out.size_ = size_ + tail.size();
  return out;
}

void SecretBuffer::reserve(std::size_t capacity) {
  if (capacity > capacity_) *this = grown(capacity, {});
}

void SecretBuffer::resize(std::size_t size) {
  // Growth at least doubles: with capacity 16, resize(20) reserves 32.
  if (size > capacity_) reserve(std::max(size, capacity_ * 2));
  if (size > size_) std::memset(data_ + size_, 0, size - size_);
  // Shrinking wipes the dropped bytes at once, so nothing past size_ keeps a secret.
  if (size < size_) OPENSSL_cleanse(data_ + size, size_ - size);
  size_ = size;
}

void SecretBuffer::push_back(std::uint8_t byte) {
  // An empty buffer starts at 16 bytes, then doubles: 16, 32, 64.
  if (size_ == capacity_) reserve(std::max<std::size_t>(16, capacity_ * 2));
  data_[size_++] = byte;
}

void SecretBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const std::size_t size = size_ + bytes.size();
  if (size <= capacity_) {
    // Even a view of our own bytes lies before the end: no overlap.
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ = size;
    return;
  }
  // The old block stays until the new one is filled: `bytes` may point into it.
  *this = grown(std::max(size, capacity_ * 2), bytes);
}

void SecretBuffer::append(std::string_view text) {
  append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void SecretBuffer::clear() { release(); }

bool SecretBuffer::equals(std::span<const std::uint8_t> other) const {
  if (other.size() != size_) return false;
  // With size zero, data_ may be null, so the compare is skipped.
  return size_ == 0 || CRYPTO_memcmp(data_, other.data(), size_) == 0;
}

void SecretBuffer::release() {
  // free_secret_memory returns early on a null block, so releasing an empty buffer does nothing
  // there.
  free_secret_memory(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace tarnwick
