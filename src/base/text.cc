/*
 * UTF-8 is checked by hand, one sequence at a time. utf8_sequence validates a lead byte and its
 * continuation ranges. The public helpers use the length it returns to copy, to stop, or to decode
 * a code point. Lossy conversion replaces the invalid prefix it reports with U+FFFD. Trimming
 * scans forward from the start and backward from the end, testing code points against a fixed
 * white-space set.
 */
#include "base/text.h"

#include <cstdint>
#include <cstring>

namespace tarnwick {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 with `bad` set to the
// length of the maximal invalid subpart to replace.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // lo and hi bound only the first continuation byte. E0 needs A0 or more to exclude overlong
  // forms, and ED allows at most 9F to exclude surrogates. F0 needs 90 or more, and F4 allows at
  // most 8F to stay below 0x110000.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut short by the end of input is invalid, with bad covering the bytes accepted so
    // far.
    if (i + k >= s.size()) return 0;
    const std::uint8_t t = b(i + k);
    const std::uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (t < min || t > max) return 0;
    // For E2 82 41, the byte 82 passes, so bad becomes 2. Then 41 fails, and those two bytes
    // become one U+FFFD.
    bad = k + 1;
  }
  return need + 1;
}

// Decodes the code point of a valid sequence.
char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  if (len == 1) return b(i);
  // This keeps the lead byte's payload bits; for len 2 the mask is 0xFF >> 3 = 0x1F.
  char32_t cp = b(i) & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  return cp;
}

bool is_unicode_whitespace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad;
    const std::size_t len = utf8_sequence(bytes, i, bad);
    if (len != 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad;
    const std::size_t len = utf8_sequence(bytes, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t bad;
    const std::size_t len = utf8_sequence(text, begin, bad);
    if (len == 0 || !is_unicode_whitespace(decode(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t bad;
    const std::size_t len = utf8_sequence(text, start, bad);
    // The backward step stops after three continuation bytes. If the sequence found does not end
    // exactly at end, as with a stray continuation byte, trimming stops.
    if (len != end - start || !is_unicode_whitespace(decode(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_ascii_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string os_error_text(int error_number) {
  char buffer[256];
  // The GNU form of strerror_r returns the text, which need not be in buffer.
  const char* description = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace tarnwick
