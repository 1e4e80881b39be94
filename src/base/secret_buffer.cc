#include "base/secret_buffer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace tarnwick {
namespace {

std::atomic<SecretBuffer::ReleaseObserver> release_observer{nullptr};

std::uint8_t* allocate(std::size_t capacity) {
  if (capacity == 0) return nullptr;
  auto* block = static_cast<std::uint8_t*>(std::malloc(capacity));
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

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

void SecretBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  std::uint8_t* block = allocate(capacity);
  if (size_ != 0) std::memcpy(block, data_, size_);
  std::size_t size = size_;
  release();
  data_ = block;
  size_ = size;
  capacity_ = capacity;
}

void SecretBuffer::resize(std::size_t size) {
  if (size > capacity_) reserve(std::max(size, capacity_ * 2));
  if (size > size_) std::memset(data_ + size_, 0, size - size_);
  if (size < size_) OPENSSL_cleanse(data_ + size, size_ - size);
  size_ = size;
}

void SecretBuffer::push_back(std::uint8_t byte) {
  if (size_ == capacity_) reserve(std::max<std::size_t>(16, capacity_ * 2));
  data_[size_++] = byte;
}

void SecretBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (size_ + bytes.size() > capacity_) reserve(std::max(size_ + bytes.size(), capacity_ * 2));
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void SecretBuffer::append(std::string_view text) {
  append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void SecretBuffer::clear() { release(); }

bool SecretBuffer::equals(std::span<const std::uint8_t> other) const {
  if (other.size() != size_) return false;
  return size_ == 0 || CRYPTO_memcmp(data_, other.data(), size_) == 0;
}

void SecretBuffer::set_release_observer(ReleaseObserver observer) {
  release_observer.store(observer);
}

void SecretBuffer::release() {
  if (data_ != nullptr) {
    OPENSSL_cleanse(data_, capacity_);
    if (auto observer = release_observer.load()) observer(data_, capacity_);
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace tarnwick
