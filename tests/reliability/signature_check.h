/*
 * Checks an agent signature from the public key blob alone, using OpenSSL. signature_verifies
 * reads the key type and the signature's algorithm with WireReader, then takes one of three paths:
 * Ed25519 goes straight to a raw public key, while RSA and ECDSA push their numbers into an
 * OSSL_PARAM builder and get an EVP_PKEY from public_key_from_params. ECDSA's two mpints are
 * re-encoded as DER first. Every path ends in digest_verify. sign_reply_verifies unwraps a reply
 * message before calling signature_verifies.
 */
#pragma once
// Checks an agent's signature the way an SSH server does: from the public key
// blob alone, with OpenSSL. Shared by the load test and the fuzz targets, so
// it must survive any bytes without crashing: every malformed piece is a
// failed check.

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/wire.h"
#include "keys/openssl_handles.h"

namespace tarnwick::reliability {

namespace signature_check_detail {

using keys::BnPtr;
using keys::MdCtxPtr;
using keys::ParamBldPtr;
using keys::ParamPtr;
using keys::PkeyCtxPtr;
using keys::PkeyPtr;
// Deleter that lets unique_ptr own an ECDSA_SIG.
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// The magnitude of a canonical non-negative mpint, or nothing.
inline std::optional<ByteView> mpint_magnitude(ByteView mpint) {
  // Rejects empty input and a set top bit, which marks a negative mpint. Examples: {0x80} is
  // negative; {0x00, 0x80} yields {0x80}; {0x00, 0x7f} and {0x00} alone are rejected as padding
  // that is not needed.
  if (mpint.empty() || (mpint[0] & 0x80) != 0) return std::nullopt;
  if (mpint[0] == 0) {
    if (mpint.size() == 1 || (mpint[1] & 0x80) == 0) return std::nullopt;
    return mpint.subspan(1);
  }
  return mpint;
}

// The builder must already hold every parameter. The result is null on any failure, and the params
// and ctx are freed by their handles.
inline PkeyPtr public_key_from_params(const char* type, OSSL_PARAM_BLD* builder) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(builder));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  return PkeyPtr(key);
}

inline bool digest_verify(EVP_PKEY* key, const EVP_MD* md, ByteView signature, ByteView data) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // An empty span would pass a null pointer, so it gets the address of this byte instead, with a
  // length of zero.
  static const std::uint8_t nothing = 0;
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.empty() ? &nothing : signature.data(), signature.size(),
                          data.empty() ? &nothing : data.data(), data.size()) == 1;
}

}  // namespace signature_check_detail

// True when `signature_blob` (string algorithm, string signature) is a valid
// signature of `data` by the key of `key_blob`. For RSA keys the algorithm
// must be the one the flags ask for (4: rsa-sha2-512, else 2: rsa-sha2-256).
inline bool signature_verifies(ByteView key_blob, ByteView data, ByteView signature_blob, std::uint32_t flags) {
  using namespace signature_check_detail;
  WireReader key(key_blob);
  WireReader signature(signature_blob);
  const auto key_type = key.text();
  const auto algorithm = signature.text();
  const auto bytes = signature.string();
  // Trailing bytes after the signature string fail the check. The key blob's end is checked inside
  // each branch because each key type has a different layout.
  if (!key_type || !algorithm || !bytes || !signature.at_end()) return false;

  if (*key_type == "ssh-ed25519") {
    const auto raw = key.string();
    // 64 bytes is the Ed25519 signature size. A null md is passed because Ed25519 signs in one
    // shot with no separate digest.
    if (!raw || !key.at_end() || *algorithm != "ssh-ed25519" || bytes->size() != 64) return false;
    PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size()));
    return pkey && digest_verify(pkey.get(), nullptr, *bytes, data);
  }

  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!builder) return false;
  if (*key_type == "ssh-rsa") {
    const auto e = key.string();
    const auto n = key.string();
    if (!e || !n || !key.at_end()) return false;
    // Bit 4 wins over bit 2, so flags 6 means rsa-sha2-512. Flags 0 give an empty name, so the
    // check always fails.
    const std::string_view wanted = (flags & 4) ? "rsa-sha2-512" : (flags & 2) ? "rsa-sha2-256" : "";
    if (wanted.empty() || *algorithm != wanted) return false;
    BnPtr e_bn(BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr));
    BnPtr n_bn(BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr));
    // BN_bin2bn drops leading zero bytes, so the mpint's 0x00 pad does not count. The signature
    // must then be exactly the modulus length: a 2048-bit n needs 256 bytes.
    if (!e_bn || !n_bn || bytes->size() != static_cast<std::size_t>(BN_num_bytes(n_bn.get()))) return false;
    if (OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n_bn.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e_bn.get()) != 1) {
      return false;
    }
    PkeyPtr pkey = public_key_from_params("RSA", builder.get());
    return pkey && digest_verify(pkey.get(), (flags & 4) ? EVP_sha512() : EVP_sha256(), *bytes, data);
  }

  const auto curve = key.text();
  const auto point = key.string();
  // For ECDSA the signature algorithm must be the key type itself.
  if (!curve || !point || !key.at_end() || *algorithm != *key_type) return false;
  const char* group = nullptr;
  const EVP_MD* md = nullptr;
  // The curve string inside the blob must agree with the key type. Mismatched or unknown pairs
  // fall to the final else.
  if (*key_type == "ecdsa-sha2-nistp256" && *curve == "nistp256") {
    group = "prime256v1";
    md = EVP_sha256();
  } else if (*key_type == "ecdsa-sha2-nistp384" && *curve == "nistp384") {
    group = "secp384r1";
    md = EVP_sha384();
  } else if (*key_type == "ecdsa-sha2-nistp521" && *curve == "nistp521") {
    group = "secp521r1";
    md = EVP_sha512();
  } else {
    return false;
  }
  WireReader numbers(*bytes);
  const auto r_mpint = numbers.string();
  const auto s_mpint = numbers.string();
  if (!r_mpint || !s_mpint || !numbers.at_end()) return false;
  const auto r = mpint_magnitude(*r_mpint);
  const auto s = mpint_magnitude(*s_mpint);
  if (!r || !s) return false;
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  BIGNUM* r_bn = BN_bin2bn(r->data(), static_cast<int>(r->size()), nullptr);
  BIGNUM* s_bn = BN_bin2bn(s->data(), static_cast<int>(s->size()), nullptr);
  // If ECDSA_SIG_set0 did not succeed, the sig does not own r_bn and s_bn, so they are freed here.
  // BN_free ignores null.
  if (!sig || !r_bn || !s_bn || ECDSA_SIG_set0(sig.get(), r_bn, s_bn) != 1) {
    BN_free(r_bn);
    BN_free(s_bn);
    return false;
  }
  unsigned char* der = nullptr;
  // i2d_ECDSA_SIG allocates der itself. The bytes are copied and then released with OPENSSL_free.
  const int der_length = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_length <= 0) return false;
  const Bytes der_signature(der, der + der_length);
  OPENSSL_free(der);
  if (OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size()) != 1) {
    return false;
  }
  PkeyPtr pkey = public_key_from_params("EC", builder.get());
  return pkey && digest_verify(pkey.get(), md, der_signature, data);
}

// The same for a whole sign reply message (type 14, string signature blob).
inline bool sign_reply_verifies(ByteView key_blob, ByteView data, ByteView reply, std::uint32_t flags) {
  WireReader reader(reply);
  const auto type = reader.u8();
  const auto blob = reader.string();
  // Extra bytes after the blob fail the check. So do a short reply and any other message type.
  return type == std::optional<std::uint8_t>(14) && blob && reader.at_end() &&
         signature_verifies(key_blob, data, *blob, flags);
}

}  // namespace tarnwick::reliability
