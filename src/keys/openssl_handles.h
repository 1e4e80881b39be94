#pragma once
// Owning handles for the OpenSSL objects the key readers and the signer use.
// Numbers that may be secret are freed with BN_clear_free.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <optional>

#include "base/secret_buffer.h"
#include "base/wire.h"

namespace tarnwick::keys {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct EcGroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct EcPointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, EcGroupFree>;
using EcPointPtr = std::unique_ptr<EC_POINT, EcPointFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamFree>;

// An unsigned big-endian number; null on allocation failure. Marked for the
// constant-time code paths, since most of what passes through here is secret.
[[nodiscard]] BnPtr bn_from_bytes(ByteView magnitude);

// Exactly `size` big-endian bytes; nothing when the number does not fit.
[[nodiscard]] std::optional<SecretBuffer> bn_to_fixed(const BIGNUM* number, std::size_t size);

// The body of an SSH mpint of a non-negative number: no redundant leading
// zero, one zero byte when the top bit would read as a sign; empty for zero.
[[nodiscard]] SecretBuffer bn_to_mpint(const BIGNUM* number);

// The same rule applied to a big-endian magnitude.
[[nodiscard]] SecretBuffer mpint_from_magnitude(ByteView magnitude);

}  // namespace tarnwick::keys
