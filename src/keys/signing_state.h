#pragma once
// The signing state a LoadedKey keeps ready between signatures: the OpenSSL
// Ed25519 key, or the curve group and private scalar of an ECDSA key. RSA
// keys keep none (they are rebuilt and checked for every signature).
// Read-only after creation, so several threads may sign with it at once.

#include <memory>

#include "keys/key_pair.h"
#include "keys/openssl_handles.h"

namespace tarnwick::keys {

class SigningState {
 public:
  // Nothing for RSA keys, and on a library fault (the signer then builds the
  // state for one signature).
  static std::unique_ptr<SigningState> create(const KeyPair& pair);

  PkeyPtr ed25519;
  EcGroupPtr group;
  BnPtr scalar;
  Bytes order;  // big-endian, the width of the curve's scalars
};

}  // namespace tarnwick::keys
