#pragma once
// Standard-alphabet Base64 (RFC 4648 section 4).

#include <optional>
#include <string>
#include <string_view>

#include "base/secret_buffer.h"
#include "base/wire.h"

namespace tarnwick {

enum class Padding { kWith, kWithout };

std::string base64_encode(ByteView bytes, Padding padding = Padding::kWith);

// Strict canonical decoding: length a multiple of 4, '=' only as final padding,
// no white space, unused bits zero. Decodes into wiping memory, since callers
// use it on key material.
std::optional<SecretBuffer> base64_decode_strict(std::string_view text);

}  // namespace tarnwick
