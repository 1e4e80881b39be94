/*
 * Reads SSH wire values from a borrowed byte span, moving an offset forward only after a length
 * check passes. string() checks the four-byte length against what remains, then hands the body to
 * raw(). mpint() reads a string and passes its body to mpint_magnitude(), and rewinds to where it
 * started when the magnitude is refused.
 */
#include "base/wire.h"

namespace tarnwick {

std::optional<ByteView> mpint_magnitude(ByteView mpint, std::size_t max_bytes) {
  // An empty mpint, or one whose top bit is set (a negative number), is refused. A single byte 80
  // fails here, while 00 80 goes on to yield the magnitude 80.
  if (mpint.empty() || (mpint[0] & 0x80) != 0) return std::nullopt;
  if (mpint[0] == 0) mpint = mpint.subspan(1);
  if (mpint.size() > max_bytes) return std::nullopt;
  return mpint;
}

std::expected<ByteView, MpintFault> WireReader::mpint(std::size_t max_bytes) {
  const std::size_t start = offset_;
  const auto body = string();
  if (!body) return std::unexpected(MpintFault::kTruncated);
  const auto magnitude = mpint_magnitude(*body, max_bytes);
  if (!magnitude) {
    // string() has already consumed the length and the body, so rewinding is what keeps a refused
    // mpint from consuming anything.
    offset_ = start;
    return std::unexpected(MpintFault::kRefused);
  }
  return *magnitude;
}

std::optional<std::uint8_t> WireReader::u8() {
  if (remaining() < 1) return std::nullopt;
  return bytes_[offset_++];
}

std::optional<std::uint32_t> WireReader::u32() {
  if (remaining() < 4) return std::nullopt;
  const std::uint8_t* p = bytes_.data() + offset_;
  offset_ += 4;
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

std::optional<ByteView> WireReader::raw(std::size_t count) {
  if (remaining() < count) return std::nullopt;
  ByteView out = bytes_.subspan(offset_, count);
  offset_ += count;
  return out;
}

std::optional<ByteView> WireReader::string() {
  if (remaining() < 4) return std::nullopt;
  const std::uint8_t* p = bytes_.data() + offset_;
  const std::size_t length =
      (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | std::size_t(p[3]);
  // remaining() is at least 4 here, so the subtraction cannot wrap. Comparing against length also
  // avoids adding length to offset_.
  if (remaining() - 4 < length) return std::nullopt;
  offset_ += 4;
  return raw(length);
}

}  // namespace tarnwick
