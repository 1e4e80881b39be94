#pragma once
// Signing with a LoadedKey: the signature blob (string algorithm name, string
// signature bytes) of the agent's sign response.

#include <cstdint>
#include <optional>

#include "base/wire.h"
#include "keys/loaded_key.h"

namespace tarnwick::keys {

inline constexpr std::uint32_t kSignRsaSha256 = 2;
inline constexpr std::uint32_t kSignRsaSha512 = 4;

// Nothing on any failure: RSA flags naming neither SHA-2 hash, an RSA key that
// fails its consistency check, a library fault.
std::optional<Bytes> sign_with_loaded_key(const LoadedKey& key, ByteView data, std::uint32_t flags);

}  // namespace tarnwick::keys
