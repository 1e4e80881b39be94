#pragma once
// The loose reading of a PEM text that only the Ed25519 PKCS#8 attempt uses:
// the body is every line that is not a boundary line, and its Base64 may have
// any line width, indentation and pads anywhere. Every other key format goes
// through the strict armour rules of strict_pem.h.

#include <optional>
#include <string_view>

#include "base/secret_buffer.h"
#include "base/wire.h"

namespace tarnwick::keys {

// Every line of `text` except those that begin with five hyphens, joined with
// nothing between them. A line ends at a line feed; a carriage return right
// before it is dropped with it, any other carriage return stays in its line.
// Cannot fail. The body of a key text is key material, hence the wiping buffer.
[[nodiscard]] SecretBuffer pem_body(std::string_view text);

// Standard-alphabet Base64 that skips tab, line feed, form feed, carriage
// return, space and '=' wherever they stand, and drops leftover bits without a
// check. Nothing (never a partial result) when any other byte is not in the
// alphabet.
[[nodiscard]] std::optional<SecretBuffer> decode_base64_lenient(ByteView text);

}  // namespace tarnwick::keys
