#pragma once
// The signing state a LoadedKey keeps ready between signatures, built once
// when the key is loaded and released (its numbers wiped) with it:
//   - Ed25519 and RSA: the OpenSSL key (EVP_PKEY). An RSA key is built only
//     when it passes the consistency check, run here once; one that fails
//     keeps no key and signs nothing.
//   - ECDSA: the curve group, the private scalar and the group order.
// Read-only after creation. Several threads (the agent's two workers) may sign
// with one state at once: an EVP_PKEY, an EC_GROUP and a BIGNUM are safe to
// share for reading, and OpenSSL guards the RSA blinding it keeps inside the
// key. What is not safe to share, an EVP_PKEY_CTX or EVP_MD_CTX, a BN_CTX,
// is made by each signature for itself.
//
// Thread-safety: immutable after creation; safe for concurrent signing.

#include <memory>

#include "keys/key_pair.h"
#include "keys/openssl_handles.h"

namespace tarnwick::keys {

class SigningState {
 public:
  // Nothing on a library fault with an Ed25519 or ECDSA key (the signer then
  // builds the state for one signature). An RSA key always gets a state; a
  // key that fails its check gets one without a key, so the verdict stands.
  static std::unique_ptr<SigningState> create(const KeyPair& pair);

  PkeyPtr key;  // Ed25519, RSA
  EcGroupPtr group;
  BnPtr scalar;
  Bytes order;  // big-endian, the width of the curve's scalars
};

}  // namespace tarnwick::keys
