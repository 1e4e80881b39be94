#pragma once
// The private key material the agent holds, and the records built from it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "base/secret_buffer.h"
#include "base/wire.h"

namespace tarnwick::keys {

// RSA components, each an SSH mpint's bytes (big-endian, leading zero kept
// when the top bit would read as a sign).
struct RsaKeyPair {
  SecretBuffer n, e, d, iqmp, p, q;
};

// The longest magnitude of an RSA number read or used: a 16384-bit modulus,
// the largest ssh-keygen makes and OpenSSL accepts.
constexpr std::size_t kMaxRsaNumberBytes = 16384 / 8;

enum class Curve { kP256, kP384, kP521 };

struct EcdsaKeyPair {
  Curve curve;
  Bytes public_point;   // SEC1 uncompressed
  SecretBuffer scalar;  // big-endian, 32, 48 or 66 bytes
};

struct Ed25519KeyPair {
  std::array<std::uint8_t, 32> public_key;
  SecretBuffer seed;  // 32 bytes
};

using KeyPair = std::variant<RsaKeyPair, EcdsaKeyPair, Ed25519KeyPair>;

// A key pair with the comment stored beside it (empty for every PEM key).
struct PrivateKeyRecord {
  KeyPair pair;
  std::string comment;
};

// "ssh-rsa", "ecdsa-sha2-nistp256", ... of a key pair.
std::string_view ssh_algorithm_name(const KeyPair& pair);

// The public key in SSH wire form.
Bytes public_key_blob(const KeyPair& pair);

// "SHA256:" + unpadded Base64 of the SHA-256 of the blob.
std::string fingerprint(ByteView blob);

// Algorithm name, a space, padded Base64 of the blob, and " comment" when the
// comment is not empty; no line end. Nothing when the blob does not begin with
// a readable algorithm name.
std::optional<std::string> public_key_line(ByteView blob, std::string_view comment);

}  // namespace tarnwick::keys
