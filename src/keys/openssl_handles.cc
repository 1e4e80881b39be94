/*
 * Converts between OpenSSL big numbers and byte strings. Unsigned big-endian input becomes a
 * secure BIGNUM flagged for constant time. Numbers go out as fixed-width padded buffers or as SSH
 * mpint bodies, and the mpint rule is shared with raw magnitudes.
 */
#include "keys/openssl_handles.h"

#include <optional>

namespace tarnwick::keys {

BnPtr bn_from_bytes(ByteView magnitude) {
  BnPtr number(BN_secure_new());
  if (!number) return nullptr;
  BN_set_flags(number.get(), BN_FLG_CONSTTIME);
  if (BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), number.get()) == nullptr) return nullptr;
  return number;
}

std::optional<SecretBuffer> bn_to_fixed(const BIGNUM* number, std::size_t size) {
  // A value wider than size is refused before padding; e.g. a 33-byte number asked for in 32 bytes
  // gives nothing.
  if (BN_is_negative(number) || static_cast<std::size_t>(BN_num_bytes(number)) > size) return std::nullopt;
  SecretBuffer out(size);
  if (BN_bn2binpad(number, out.data(), static_cast<int>(size)) < 0) return std::nullopt;
  return out;
}

SecretBuffer bn_to_mpint(const BIGNUM* number) {
  const auto size = static_cast<std::size_t>(BN_num_bytes(number));
  SecretBuffer magnitude(size);
  if (size != 0) BN_bn2bin(number, magnitude.data());
  return mpint_from_magnitude(magnitude.bytes());
}

SecretBuffer mpint_from_magnitude(ByteView magnitude) {
  std::size_t skip = 0;
  while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
  magnitude = magnitude.subspan(skip);
  SecretBuffer out;
  out.reserve(magnitude.size() + 1);
  // Example: 00 00 80 01 loses both zeros, then gains one sign byte back, giving 00 80 01.
  if (!magnitude.empty() && (magnitude[0] & 0x80) != 0) out.push_back(0);
  out.append(magnitude);
  return out;
}

}  // namespace tarnwick::keys
