#pragma once
// Bounded reading and writing of the SSH wire format (RFC 4251 section 5):
// every length is checked against what remains before anything is consumed,
// and a nested string is read through a sub-reader over its own bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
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
inline std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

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
    const std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                               std::uint8_t(v)};
    raw(ByteView(b, 4));
  }
  void raw(ByteView bytes) { append(bytes); }
  void string(ByteView bytes) {
    u32(static_cast<std::uint32_t>(bytes.size()));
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
    u32(static_cast<std::uint32_t>(magnitude.size() + (pad ? 1 : 0)));
    if (pad) u8(0);
    raw(magnitude);
  }

 private:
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
