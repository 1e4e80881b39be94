#pragma once
// Readers of the DER key structures found in PEM texts, and the conversions of
// their numbers into the agent's key pairs. Every reader answers nothing on any
// fault; the parser maps that to its own texts. Decoded bytes are the caller's
// SecretBuffer; the numbers taken from them land in SecretBuffers too.

#include <optional>

#include "base/result.h"
#include "base/secret_buffer.h"
#include "base/wire.h"
#include "keys/key_pair.h"

namespace tarnwick::keys {

// The five numbers an RSA key is rebuilt from, as unsigned big-endian bytes.
struct RsaNumbers {
  SecretBuffer n, e, d, p, q;
};

// PKCS#1 RSAPrivateKey of version 0 (two primes).
[[nodiscard]] std::optional<RsaNumbers> read_pkcs1_rsa(ByteView der);

// PKCS#8 PrivateKeyInfo with the algorithm rsaEncryption around a PKCS#1 key.
[[nodiscard]] std::optional<RsaNumbers> read_pkcs8_rsa(ByteView der);

// SEC1 ECPrivateKey on `curve`: a curve parameter, when present, must name it;
// an embedded public key, when present, must be the scalar's.
[[nodiscard]] std::optional<EcdsaKeyPair> read_sec1_ec(ByteView der, Curve curve);

// PKCS#8 PrivateKeyInfo with id-ecPublicKey and the named `curve`.
[[nodiscard]] std::optional<EcdsaKeyPair> read_pkcs8_ec(ByteView der, Curve curve);

// The 48-byte RFC 8410 form without public key: the fixed 16-byte prefix and
// the 32-byte seed. Nothing for any other byte string.
[[nodiscard]] std::optional<Ed25519KeyPair> read_ed25519_pkcs8(ByteView der);

// The SSH RSA key pair of the numbers, with the CRT coefficient computed here.
// Errors are the one-line descriptions the parser puts after its prefix.
[[nodiscard]] Result<RsaKeyPair> rsa_key_pair(const RsaNumbers& numbers);

// An ECDSA key pair from a scalar of at most the curve's size, 0 < d < order.
[[nodiscard]] std::optional<EcdsaKeyPair> ecdsa_key_pair(Curve curve, ByteView scalar);

// Whether `encoded` is a point of `curve` in SEC1 uncompressed form (0x04,
// then both coordinates at the curve's width), other than the point at infinity.
[[nodiscard]] bool is_uncompressed_curve_point(Curve curve, ByteView encoded);

// The Ed25519 key pair of a 32-byte seed (public key as in RFC 8032).
[[nodiscard]] std::optional<Ed25519KeyPair> ed25519_key_pair(ByteView seed);

// Facts about each curve shared with the signer.
int curve_nid(Curve curve);
std::size_t curve_scalar_size(Curve curve);

}  // namespace tarnwick::keys
