#include "keys/pem_text.h"

#include <array>
#include <cstdint>

namespace tarnwick::keys {
namespace {

constexpr std::int8_t kSkipped = -1;
constexpr std::int8_t kInvalid = -2;

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (int i = 0; i < 26; ++i) {
    table['A' + i] = static_cast<std::int8_t>(i);
    table['a' + i] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::int8_t>(52 + i);
  table['+'] = 62;
  table['/'] = 63;
  for (char c : {'\t', '\n', '\f', '\r', ' ', '='}) table[static_cast<std::uint8_t>(c)] = kSkipped;
  return table;
}

constexpr std::array<std::int8_t, 256> kTable = make_table();

bool is_boundary_line(std::string_view line) { return line.starts_with("-----"); }

}  // namespace

SecretBuffer pem_body(std::string_view text) {
  SecretBuffer body;
  body.reserve(text.size());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(start);
      start = text.size();
    } else {
      line = text.substr(start, end - start);
      // The lenient PEM rule: LF ends a line, a CR just before it is part of
      // the line end; Base64 decoding skips any other CR anyway.
      if (line.ends_with('\r')) line.remove_suffix(1);
      start = end + 1;
    }
    if (!is_boundary_line(line)) body.append(line);
  }
  return body;
}

std::optional<SecretBuffer> decode_base64_lenient(ByteView text) {
  SecretBuffer out;
  out.reserve(text.size() / 4 * 3 + text.size() % 4 * 3 / 4);
  std::uint32_t accumulator = 0;
  unsigned pending = 0;
  for (std::uint8_t byte : text) {
    const std::int8_t value = kTable[byte];
    if (value == kSkipped) continue;
    if (value == kInvalid) {
      accumulator = 0;
      return std::nullopt;  // `out` wipes what it holds
    }
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    if (pending >= 2) {
      pending -= 2;
      out.push_back(static_cast<std::uint8_t>(accumulator >> pending));
    } else {
      pending += 6;
    }
    accumulator &= (1u << pending) - 1;
  }
  accumulator = 0;
  return out;
}

}  // namespace tarnwick::keys
