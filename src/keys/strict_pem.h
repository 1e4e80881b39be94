#pragma once
// One RFC 7468 block in its strict textual form: the begin line, Base64 lines
// of exactly `line_width` characters except a shorter, non-empty last one, the
// end line with the same label, and nothing before or after it but one line
// end. No header lines, no white space inside lines. Line ends may be LF, CR
// LF or CR. Errors are one-line English descriptions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret_buffer.h"

namespace tarnwick::keys {

struct PemBlock {
  std::string label;
  SecretBuffer bytes;
};

[[nodiscard]] Result<PemBlock> decode_strict_pem(std::string_view text, std::size_t line_width = 64);

// The bytes of a strict block with exactly this label, or nothing.
[[nodiscard]] std::optional<SecretBuffer> decode_strict_pem_labelled(std::string_view text, std::string_view label);

}  // namespace tarnwick::keys
