#pragma once
// SecretBuffer: the one home of key texts, passphrases, decoded key bytes and
// key components. Move-only; it lives in secret memory (base/secret_memory.h),
// whose blocks stay out of core dumps and are overwritten with zeros, whole
// capacity and not only size, before they are reused, so no copy of a secret
// survives a reallocation or a release.
//
// Thread-safety: requires external synchronization (a plain value; distinct
// buffers may be used on distinct threads).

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
  // `bytes` may be a view of this buffer's own contents.
  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view text);
  // Wipes the bytes and frees the block.
  void clear();

  // Constant-time comparison of contents (lengths are not secret).
  bool equals(std::span<const std::uint8_t> other) const;

 private:
  // This buffer's bytes followed by `tail`, in a new block of at least
  // `capacity` bytes. This buffer is left as it is, so `tail` may view it.
  SecretBuffer grown(std::size_t capacity, std::span<const std::uint8_t> tail) const;
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tarnwick
