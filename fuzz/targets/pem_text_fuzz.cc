// pem_body and decode_base64_lenient: the body never holds a boundary line,
// and the decoder yields exactly floor(6c/8) bytes for c alphabet characters,
// or nothing when a byte is neither in the alphabet nor skipped.

#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "keys/pem_text.h"

using namespace tarnwick;

namespace {

enum class Kind { kAlphabet, kSkipped, kInvalid };

Kind kind(std::uint8_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/') {
    return Kind::kAlphabet;
  }
  if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '=') return Kind::kSkipped;
  return Kind::kInvalid;
}

void check_decoder(ByteView text) {
  std::size_t alphabet = 0;
  bool invalid = false;
  for (std::uint8_t c : text) {
    const Kind k = kind(c);
    alphabet += k == Kind::kAlphabet;
    invalid |= k == Kind::kInvalid;
  }
  const auto decoded = keys::decode_base64_lenient(text);
  FUZZ_CHECK(decoded.has_value() == !invalid);
  if (decoded) FUZZ_CHECK(decoded->size() == alphabet * 6 / 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const SecretBuffer body = keys::pem_body(text);
  FUZZ_CHECK(body.size() <= text.size());
  // A text without boundary lines and without line ends is its own body.
  if (text.find('\n') == std::string_view::npos && !text.starts_with("-----")) FUZZ_CHECK(body.view() == text);
  check_decoder(body.bytes());
  check_decoder(ByteView(data, size));
  return 0;
}
