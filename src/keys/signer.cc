#include "keys/signer.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/ecdsa.h>

#include <algorithm>
#include <span>
#include <type_traits>
#include <vector>
#include <variant>

#include "keys/pem_keys.h"
#include "keys/rfc6979.h"
#include "keys/signing_state.h"

namespace tarnwick::keys {
namespace {

const EVP_MD* curve_digest(Curve curve) {
  switch (curve) {
    case Curve::kP256:
      return EVP_sha256();
    case Curve::kP384:
      return EVP_sha384();
    case Curve::kP521:
      return EVP_sha512();
  }
  return nullptr;
}

Bytes signature_blob(std::string_view algorithm, ByteView signature) {
  Bytes blob;
  WireWriter writer(blob);
  writer.string(algorithm);
  writer.string(signature);
  return blob;
}

// Any ByteView that is safe to hand to OpenSSL, even for empty data.
const std::uint8_t* data_pointer(ByteView data) {
  static const std::uint8_t kNothing = 0;
  return data.empty() ? &kNothing : data.data();
}

std::optional<Bytes> sign_ed25519(const SigningState& state, ByteView data) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> signature{};
  std::size_t length = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, state.key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, data_pointer(data), data.size()) != 1 || length != 64) {
    return std::nullopt;
  }
  return signature_blob("ssh-ed25519", signature);
}

// r and s of one ECDSA signature, big-endian at the width of the curve's
// scalars. Either may come out zero; the caller then takes the next nonce.
struct EcdsaSignature {
  Bytes r, s;
};

bool is_zero(ByteView number) {
  return std::all_of(number.begin(), number.end(), [](std::uint8_t byte) { return byte == 0; });
}

// With OpenSSL: P-256 (its own fast curve code) and P-521.
std::optional<EcdsaSignature> ecdsa_with_openssl(const SigningState& state, ByteView message_hash, ByteView nonce) {
  const EC_GROUP* group = state.group.get();
  const BIGNUM* order = EC_GROUP_get0_order(group);
  BnCtxPtr ctx(BN_CTX_secure_new());
  if (!ctx) return std::nullopt;
  BN_CTX_start(ctx.get());
  struct End {
    BN_CTX* ctx;
    ~End() { BN_CTX_end(ctx); }
  } end{ctx.get()};
  BIGNUM* e = BN_CTX_get(ctx.get());
  BIGNUM* r = BN_CTX_get(ctx.get());
  BIGNUM* s = BN_CTX_get(ctx.get());
  BIGNUM* x = BN_CTX_get(ctx.get());
  BIGNUM* exponent = BN_CTX_get(ctx.get());
  BIGNUM* kinv = BN_CTX_get(ctx.get());
  EcPointPtr point(EC_POINT_new(group));
  BnPtr k = bn_from_bytes(nonce);
  if (!point || !k || BN_CTX_get(ctx.get()) == nullptr) return std::nullopt;
  BN_set_flags(kinv, BN_FLG_CONSTTIME);

  // e: the leftmost qlen bits of the hash (bits2int), then reduced mod q.
  SecretBuffer e_bytes = rfc6979_bits2int(message_hash, static_cast<std::size_t>(BN_num_bits(order)));
  if (BN_bin2bn(e_bytes.data(), static_cast<int>(e_bytes.size()), e) == nullptr ||
      BN_nnmod(e, e, order, ctx.get()) != 1 || BN_copy(exponent, order) == nullptr || BN_sub_word(exponent, 2) != 1) {
    return std::nullopt;
  }
  // r = x(kG) mod q.
  if (EC_POINT_mul(group, point.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group, point.get(), x, nullptr, ctx.get()) != 1 ||
      BN_nnmod(r, x, order, ctx.get()) != 1) {
    return std::nullopt;
  }
  // s = k^-1 (e + d r) mod q. The inverse goes by Fermat in constant time;
  // OpenSSL 3.0 keeps its fixed-width Montgomery products internal, so the
  // products here are the public BN ones, regular but trimmed to length.
  if (BN_mod_exp_mont_consttime(kinv, k.get(), exponent, order, ctx.get(), nullptr) != 1 ||
      BN_mod_mul(s, state.scalar.get(), r, order, ctx.get()) != 1 || BN_mod_add(s, s, e, order, ctx.get()) != 1 ||
      BN_mod_mul(s, s, kinv, order, ctx.get()) != 1) {
    return std::nullopt;
  }
  auto r_bytes = bn_to_fixed(r, state.order.size());
  auto s_bytes = bn_to_fixed(s, state.order.size());
  if (!r_bytes || !s_bytes) return std::nullopt;
  return EcdsaSignature{Bytes(r_bytes->bytes().begin(), r_bytes->bytes().end()),
                        Bytes(s_bytes->bytes().begin(), s_bytes->bytes().end())};
}

// Big-endian bytes as little-endian limbs, the form nettle computes with.
void to_limbs(ByteView big_endian, std::span<mp_limb_t> limbs) {
  std::fill(limbs.begin(), limbs.end(), mp_limb_t{0});
  for (std::size_t i = 0; i < big_endian.size(); ++i) {
    const std::size_t place = big_endian.size() - 1 - i;  // bytes from the low end
    limbs[place / sizeof(mp_limb_t)] |= mp_limb_t{big_endian[i]} << (8 * (place % sizeof(mp_limb_t)));
  }
}

Bytes from_limbs(std::span<const mp_limb_t> limbs, std::size_t width) {
  Bytes big_endian(width);
  for (std::size_t place = 0; place < width; ++place) {
    big_endian[width - 1 - place] =
        static_cast<std::uint8_t>(limbs[place / sizeof(mp_limb_t)] >> (8 * (place % sizeof(mp_limb_t))));
  }
  return big_endian;
}

// With nettle: P-384. OpenSSL 3.0 multiplies on this curve with its generic
// constant-time ladder, about five times slower than nettle's fixed-base
// tables, which are side-channel silent too. The numbers are the same
// (r = x(kG) mod q, s = k^-1 (e + d r) mod q, e the leftmost bits of the
// hash), so the signature is the same for the same nonce.
std::optional<EcdsaSignature> ecdsa_with_nettle(const ecc_curve* curve, const EcdsaKeyPair& pair, ByteView message_hash,
                                                ByteView nonce) {
  const auto size = static_cast<std::size_t>(ecc_size(curve));
  const std::size_t scratch_size = static_cast<std::size_t>(ecc_ecdsa_sign_itch(curve));
  // Key, nonce and scratch are secret: they live in one wiping buffer.
  SecretBuffer secrets((2 * size + scratch_size) * sizeof(mp_limb_t));
  const std::span<mp_limb_t> limbs(reinterpret_cast<mp_limb_t*>(secrets.data()), 2 * size + scratch_size);
  const std::span<mp_limb_t> d = limbs.first(size);
  const std::span<mp_limb_t> k = limbs.subspan(size, size);
  const std::span<mp_limb_t> scratch = limbs.subspan(2 * size);
  to_limbs(pair.scalar.bytes(), d);
  to_limbs(nonce, k);
  std::vector<mp_limb_t> r(size), s(size);
  ecc_ecdsa_sign(curve, d.data(), k.data(), message_hash.size(), message_hash.data(), r.data(), s.data(),
                 scratch.data());
  return EcdsaSignature{from_limbs(r, pair.scalar.size()), from_limbs(s, pair.scalar.size())};
}

std::optional<Bytes> sign_ecdsa(const EcdsaKeyPair& pair, std::string_view algorithm, const SigningState& state,
                                ByteView data) {
  const EVP_MD* md = curve_digest(pair.curve);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> hash{};
  unsigned int hash_length = 0;
  if (EVP_Digest(data_pointer(data), data.size(), hash.data(), &hash_length, md, nullptr) != 1) return std::nullopt;
  const ByteView message_hash(hash.data(), hash_length);

  Rfc6979Nonces nonces(md, state.order, pair.scalar.bytes(), message_hash);
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto k = nonces.next();
    if (!k) return std::nullopt;
    auto signature = pair.curve == Curve::kP384
                         ? ecdsa_with_nettle(nettle_get_secp_384r1(), pair, message_hash, k->bytes())
                         : ecdsa_with_openssl(state, message_hash, k->bytes());
    if (!signature) return std::nullopt;
    if (is_zero(signature->r) || is_zero(signature->s)) continue;
    Bytes encoded;
    WireWriter writer(encoded);
    writer.mpint_from_unsigned(signature->r);
    writer.mpint_from_unsigned(signature->s);
    return signature_blob(algorithm, encoded);
  }
  return std::nullopt;
}

// A stored RSA mpint as a number; nothing when the mpint is refused.
std::optional<BnPtr> mpint_number(const SecretBuffer& mpint) {
  const auto magnitude = mpint_magnitude(mpint.bytes(), kMaxRsaNumberBytes);
  if (!magnitude) return std::nullopt;
  BnPtr number = bn_from_bytes(*magnitude);
  if (!number) return std::nullopt;
  return number;
}

// The consistency check of an RSA private key: n odd and greater than e; e
// odd, greater than 1 and below 2^33; p q = n; d e = 1 modulo p - 1 and q - 1.
// OpenSSL's own key check adds primality tests of p and q, which would cost
// many times the signature itself on every request.
bool rsa_key_is_consistent(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p, const BIGNUM* q,
                           BIGNUM* p1, BIGNUM* q1, BN_CTX* ctx) {
  BN_CTX_start(ctx);
  BIGNUM* product = BN_CTX_get(ctx);
  BIGNUM* de = BN_CTX_get(ctx);
  BIGNUM* rest = BN_CTX_get(ctx);
  bool ok = rest != nullptr && BN_is_odd(n) && BN_cmp(n, e) > 0 && BN_is_odd(e) && !BN_is_one(e) &&
            BN_num_bits(e) <= 33 && !BN_is_zero(p) && !BN_is_zero(q) && BN_mul(product, p, q, ctx) == 1 &&
            BN_cmp(product, n) == 0 && BN_sub(p1, p, BN_value_one()) == 1 && BN_sub(q1, q, BN_value_one()) == 1 &&
            !BN_is_zero(p1) && !BN_is_zero(q1) && BN_mul(de, d, e, ctx) == 1 && BN_nnmod(rest, de, p1, ctx) == 1 &&
            BN_is_one(rest) && BN_nnmod(rest, de, q1, ctx) == 1 && BN_is_one(rest);
  BN_CTX_end(ctx);
  return ok;
}

// The OpenSSL key of an RSA key pair, or null when the pair is refused: a
// component empty or negative, or a key that fails the consistency check.
// Built once, when the key is loaded; OpenSSL then keeps the key's blinding
// and Montgomery values from one signature to the next.
PkeyPtr build_rsa_key(const RsaKeyPair& pair) {
  auto n = mpint_number(pair.n);
  auto e = mpint_number(pair.e);
  auto d = mpint_number(pair.d);
  auto p = mpint_number(pair.p);
  auto q = mpint_number(pair.q);
  if (!n || !e || !d || !p || !q) return nullptr;
  BnCtxPtr ctx(BN_CTX_secure_new());
  BnPtr p1(BN_secure_new()), q1(BN_secure_new()), dp(BN_secure_new()), dq(BN_secure_new()), qinv(BN_secure_new());
  if (!ctx || !p1 || !q1 || !dp || !dq || !qinv) return nullptr;
  for (BIGNUM* number : {p1.get(), q1.get(), dp.get(), dq.get(), qinv.get()}) BN_set_flags(number, BN_FLG_CONSTTIME);
  if (!rsa_key_is_consistent(n->get(), e->get(), d->get(), p->get(), q->get(), p1.get(), q1.get(), ctx.get())) {
    return nullptr;
  }
  // The CRT values come from the primes, never from what was stored.
  if (BN_mod(dp.get(), d->get(), p1.get(), ctx.get()) != 1 || BN_mod(dq.get(), d->get(), q1.get(), ctx.get()) != 1 ||
      BN_mod_inverse(qinv.get(), q->get(), p->get(), ctx.get()) == nullptr) {
    return nullptr;
  }

  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n->get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e->get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_D, d->get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p->get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q->get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()) != 1) {
    return nullptr;
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
  PkeyCtxPtr from_data(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw_key = nullptr;
  if (!params || !from_data || EVP_PKEY_fromdata_init(from_data.get()) != 1 ||
      EVP_PKEY_fromdata(from_data.get(), &raw_key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return nullptr;
  }
  return PkeyPtr(raw_key);
}

std::optional<Bytes> sign_rsa(const SigningState& state, ByteView data, std::uint32_t flags) {
  const EVP_MD* md = nullptr;
  std::string_view algorithm;
  if ((flags & kSignRsaSha512) != 0) {
    md = EVP_sha512();
    algorithm = "rsa-sha2-512";
  } else if ((flags & kSignRsaSha256) != 0) {
    md = EVP_sha256();
    algorithm = "rsa-sha2-256";
  } else {
    return std::nullopt;
  }
  if (!state.key) return std::nullopt;  // refused when it was loaded

  const auto k = static_cast<std::size_t>(EVP_PKEY_get_size(state.key.get()));
  MdCtxPtr md_ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* sign_ctx = nullptr;  // owned by md_ctx
  std::size_t length = 0;
  if (!md_ctx || EVP_DigestSignInit(md_ctx.get(), &sign_ctx, md, nullptr, state.key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(sign_ctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSign(md_ctx.get(), nullptr, &length, data_pointer(data), data.size()) != 1 || length != k) {
    return std::nullopt;
  }
  Bytes signature(k);
  if (EVP_DigestSign(md_ctx.get(), signature.data(), &length, data_pointer(data), data.size()) != 1 || length != k) {
    return std::nullopt;
  }
  return signature_blob(algorithm, signature);
}

}  // namespace

std::unique_ptr<SigningState> SigningState::create(const KeyPair& pair) {
  auto state = std::make_unique<SigningState>();
  if (const auto* rsa = std::get_if<RsaKeyPair>(&pair)) {
    state->key = build_rsa_key(*rsa);
    return state;
  }
  if (const auto* ed = std::get_if<Ed25519KeyPair>(&pair)) {
    state->key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, ed->seed.data(), ed->seed.size()));
    if (!state->key) return nullptr;
    return state;
  }
  if (const auto* ec = std::get_if<EcdsaKeyPair>(&pair)) {
    state->group.reset(EC_GROUP_new_by_curve_name(curve_nid(ec->curve)));
    state->scalar = bn_from_bytes(ec->scalar.bytes());
    if (!state->group || !state->scalar) return nullptr;
    const BIGNUM* order = EC_GROUP_get0_order(state->group.get());
    state->order.resize(ec->scalar.size());
    if (ec->scalar.size() != curve_scalar_size(ec->curve) ||
        BN_bn2binpad(order, state->order.data(), static_cast<int>(state->order.size())) < 0) {
      return nullptr;
    }
    return state;
  }
  return nullptr;
}

std::optional<Bytes> sign_with_loaded_key(const LoadedKey& key, ByteView data, std::uint32_t flags) {
  const KeyPair& pair = key.record().pair;
  std::unique_ptr<SigningState> fresh;
  const SigningState* state = key.signing_state();
  if (state == nullptr) {
    fresh = SigningState::create(pair);
    if (!fresh) return std::nullopt;
    state = fresh.get();
  }
  if (std::holds_alternative<RsaKeyPair>(pair)) return sign_rsa(*state, data, flags);
  if (std::holds_alternative<Ed25519KeyPair>(pair)) return sign_ed25519(*state, data);
  return sign_ecdsa(std::get<EcdsaKeyPair>(pair), ssh_algorithm_name(pair), *state, data);
}

}  // namespace tarnwick::keys
