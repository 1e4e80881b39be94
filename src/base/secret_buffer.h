#pragma once
// SecretBuffer: the one home of key texts, passphrases, decoded key bytes and
// key components. Move-only; its whole capacity (not only its size) is
// overwritten with zeros before the memory goes back to the allocator, so no
// copy of a secret survives a reallocation or a release.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarnwick {

class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::size_t size);  // zero-filled
  explicit SecretBuffer(std::span<const std::uint8_t> bytes);
  explicit SecretBuffer(std::string_view text);
  ~SecretBuffer();

  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  // An explicit copy, for the rare place that must hold the secret twice.
  [[nodiscard]] SecretBuffer clone() const;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  std::span<std::uint8_t> bytes() { return {data_, size_}; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

  // Growth moves the bytes into a new block and wipes the old one.
  void reserve(std::size_t capacity);
  void resize(std::size_t size);  // new bytes are zero
  void push_back(std::uint8_t byte);
  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view text);
  // Wipes the bytes and frees the block.
  void clear();

  // Constant-time comparison of contents (lengths are not secret).
  bool equals(std::span<const std::uint8_t> other) const;

  // Test hook: called with (pointer, capacity) just before a block is freed,
  // after it was wiped, so a test can check that the freed block reads as zeros.
  using ReleaseObserver = void (*)(const std::uint8_t* block, std::size_t capacity);
  static void set_release_observer(ReleaseObserver observer);

 private:
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tarnwick
