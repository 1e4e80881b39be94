/*
 * Encodes bytes as standard Base64 and decodes text back only when it is in its one canonical
 * form. Encoding turns each three input bytes into four alphabet characters, then handles a one-
 * or two-byte tail with optional '=' padding. Decoding looks each character up in kValues, a
 * 256-entry table built at compile time from the same alphabet. It refuses wrong lengths,
 * misplaced padding and nonzero unused bits, so each byte string has exactly one accepted text.
 */
#include "base/base64.h"

#include <array>

namespace tarnwick {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_values() {
  std::array<int, 256> values{};
  // -1 marks every byte outside the alphabet, including '=' and white space, so the decoder
  // refuses them by table lookup alone.
  for (auto& v : values) v = -1;
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = i;
  return values;
}
constexpr std::array<int, 256> kValues = make_values();

}  // namespace

std::string base64_encode(ByteView bytes, Padding padding) {
  std::string out;
  // Four characters for each started group of three bytes, the padded length.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t left = bytes.size() - i;
  if (left != 0) {
    // The tail is packed as if zero-filled. For "f" (0x66), v = 0x660000 gives "Z" and "g",
    // followed by two '=' when padding is on.
    const std::uint32_t v = (bytes[i] << 16) | (left == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    if (left == 2) out += kAlphabet[(v >> 6) & 63];
    if (padding == Padding::kWith) out.append(3 - left, '=');
  }
  return out;
}

std::optional<SecretBuffer> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pads = 0;
  // Only one or two final '=' count as padding. Any other '=' looks up to -1 and is refused, so
  // "====" fails on its first two characters.
  if (!text.empty() && text.back() == '=') pads = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  SecretBuffer out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding positions add zero bits below, so v always holds 24 bits.
    const std::size_t digits = last ? 4 - pads : 4;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int d = 0;
      if (j < digits) {
        d = kValues[static_cast<unsigned char>(text[i + j])];
        if (d < 0) return std::nullopt;
      }
      v = (v << 6) | std::uint32_t(d);
    }
    // Non-canonical trailing bits make two texts decode alike; refuse them.
    if (digits == 2 && (v & 0xFFFF) != 0) return std::nullopt;
    // Bits below the data must be zero: the low 8 bits for three digits here, the low 16 for two
    // digits above. "Zh==" fails because h carries bits below its one data byte, while "Zg=="
    // passes.
    if (digits == 3 && (v & 0xFF) != 0) return std::nullopt;
    // Keeps only the data bytes: one for two digits, two for three, three for a full group.
    out.push_back(std::uint8_t(v >> 16));
    if (digits >= 3) out.push_back(std::uint8_t(v >> 8));
    if (digits == 4) out.push_back(std::uint8_t(v));
  }
  return out;
}

}  // namespace tarnwick
