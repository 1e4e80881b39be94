#pragma once
// Bounded reading and writing of the SSH wire format (RFC 4251 section 5):
// every length is checked against what remains before anything is consumed,
// and a nested string is read through a sub-reader over its own bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// The magnitude of an SSH mpint of a non-negative number, given the mpint's
// bytes (without their length): the one leading zero byte that keeps the top
// bit from reading as a sign is dropped. Nothing for an empty mpint, a negative
// one (top bit set), or a magnitude longer than max_bytes. A magnitude may be
// empty (the number zero written as "00"); whether zero is usable is the
// caller's rule.
std::optional<ByteView> mpint_magnitude(ByteView mpint, std::size_t max_bytes);

enum class MpintFault {
  kTruncated,  // fewer bytes remain than the length asks for
  kRefused,    // empty, negative or longer than allowed
};

class WireReader {
 public:
  explicit WireReader(ByteView bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - offset_; }
  bool at_end() const { return remaining() == 0; }
  ByteView rest() const { return bytes_.subspan(offset_); }

  // Each returns nothing, and consumes nothing, when too few bytes remain.
  std::optional<std::uint8_t> u8();
  std::optional<std::uint32_t> u32();
  std::optional<ByteView> raw(std::size_t count);
  std::optional<ByteView> string();  // uint32 length, then the bytes
  std::optional<std::string_view> text() {
    auto s = string();
    if (!s) return std::nullopt;
    return as_text(*s);
  }
  // An mpint (a string) read as mpint_magnitude() reads it; consumes nothing
  // when it fails.
  std::expected<ByteView, MpintFault> mpint(std::size_t max_bytes);

 private:
  ByteView bytes_;
  std::size_t offset_ = 0;
};

// Appends to a caller-owned container (a Bytes or a SecretBuffer).
template <class Buffer>
class WireWriter {
 public:
  explicit WireWriter(Buffer& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u32(std::uint32_t v) {
    const std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
    raw(ByteView(b, 4));
  }
  void raw(ByteView bytes) { append(bytes); }
  void string(ByteView bytes) {
    u32(length32(bytes.size()));
    raw(bytes);
  }
  void string(std::string_view text) { string(as_bytes(text)); }
  // An unsigned big-endian magnitude written as an SSH mpint: leading zero bytes
  // dropped, one zero byte added when the top bit would read as a sign.
  void mpint_from_unsigned(ByteView magnitude) {
    std::size_t skip = 0;
    while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
    magnitude = magnitude.subspan(skip);
    const bool pad = !magnitude.empty() && (magnitude[0] & 0x80) != 0;
    u32(length32(magnitude.size() + (pad ? 1 : 0)));
    if (pad) u8(0);
    raw(magnitude);
  }

 private:
  // No caller writes 4 GiB; a length that does not fit would silently corrupt
  // the frame, so it stops here instead.
  static std::uint32_t length32(std::size_t length) {
    if (length > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("SSH string over 4 GiB");
    return static_cast<std::uint32_t>(length);
  }
  void append(ByteView bytes) {
    if constexpr (requires { out_.append(bytes); }) {
      out_.append(bytes);
    } else {
      out_.insert(out_.end(), bytes.begin(), bytes.end());
    }
  }
  Buffer& out_;
};

}  // namespace tarnwick
