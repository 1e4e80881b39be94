#pragma once
// Deterministic ECDSA nonces: the HMAC-DRBG generation of RFC 6979 section
// 3.2, for the hash that also digests the message. OpenSSL 3.0 draws its
// nonces at random, so the signer derives k here and hands it over.

#include <openssl/evp.h>

#include <cstddef>
#include <optional>

#include "base/secret_buffer.h"
#include "base/wire.h"

namespace tarnwick::keys {

class Rfc6979Nonces {
 public:
  // order: the group order q, big-endian (leading zeros allowed).
  // private_key: x, big-endian, exactly ceil(qlen / 8) bytes.
  // message_hash: h1 = H(m).
  // REQUIRES: `md` outlives this object.
  Rfc6979Nonces(const EVP_MD* md, ByteView order, ByteView private_key, ByteView message_hash);
  ~Rfc6979Nonces();
  Rfc6979Nonces(const Rfc6979Nonces&) = delete;
  Rfc6979Nonces& operator=(const Rfc6979Nonces&) = delete;

  // The next candidate with 1 <= k < q, as ceil(qlen / 8) big-endian bytes.
  // The first call gives the nonce of the signature; each later call gives the
  // retry value of step h.3 (for an r or s of zero). Nothing on an HMAC fault.
  [[nodiscard]] std::optional<SecretBuffer> next();

 private:
  bool hmac_into(SecretBuffer& out, ByteView a, ByteView b = {}, ByteView c = {}, ByteView d = {});

  EVP_MAC_CTX* mac_ = nullptr;  // HMAC with the message's hash, re-keyed for each value
  Bytes order_;                 // ceil(qlen / 8) bytes
  std::size_t qlen_ = 0;
  SecretBuffer k_;
  SecretBuffer v_;
  bool ok_ = true;
  bool first_ = true;
};

// bits2int of RFC 6979 section 2.3.2: the leftmost qlen bits of `bits` as an
// integer, written as ceil(qlen / 8) big-endian bytes.
[[nodiscard]] SecretBuffer rfc6979_bits2int(ByteView bits, std::size_t qlen);

}  // namespace tarnwick::keys
