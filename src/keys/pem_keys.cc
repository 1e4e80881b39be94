/*
 * Parses DER private keys and builds key pairs from the numbers found: PKCS#1 and PKCS#8 RSA, SEC1
 * and PKCS#8 EC on three named curves, and one fixed PKCS#8 Ed25519 layout. DerReader walks one
 * level of tag-length-value elements with strict minimal-length and minimal-integer checks, and
 * nested structures are read by a fresh reader over an element's content. read_private_key_info
 * unwraps PKCS#8, and each caller checks the algorithm OID and parameters before handing the inner
 * octets to the PKCS#1 or SEC1 reader. The key-pair builders use OpenSSL to validate numbers and
 * derive the RSA CRT coefficient, the EC public point and the Ed25519 public key.
 */
#include "keys/pem_keys.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "keys/openssl_handles.h"

namespace tarnwick::keys {
namespace {

// Tags are compared with an element's first byte only, so multi-byte tag forms never match.
constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagBitString = 0x03;
constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagNull = 0x05;
constexpr std::uint8_t kTagOid = 0x06;
constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagContext0 = 0xA0;   // constructed [0]
constexpr std::uint8_t kTagContext1 = 0xA1;   // constructed [1]
constexpr std::uint8_t kTagImplicit1 = 0x81;  // primitive [1] (OneAsymmetricKey publicKey)

constexpr std::array<std::uint8_t, 9> kOidRsaEncryption = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr std::array<std::uint8_t, 7> kOidEcPublicKey = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::array<std::uint8_t, 8> kOidPrime256v1 = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::array<std::uint8_t, 5> kOidSecp384r1 = {0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr std::array<std::uint8_t, 5> kOidSecp521r1 = {0x2B, 0x81, 0x04, 0x00, 0x23};

// The whole encoding up to the 32-byte seed; read_ed25519_pkcs8 accepts a buffer only when it is
// this prefix plus exactly 32 bytes.
constexpr std::array<std::uint8_t, 16> kEd25519Prefix = {0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                         0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

bool equal(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

// Distinguished Encoding Rules, the subset key files use: one-byte tags,
// definite minimal lengths. Every length is checked before anything is read.
class DerReader {
 public:
  explicit DerReader(ByteView bytes) : bytes_(bytes) {}

  // Callers use this to treat any bytes left after the expected elements as malformed.
  bool at_end() const { return offset_ == bytes_.size(); }

  std::optional<std::uint8_t> peek_tag() const {
    if (at_end()) return std::nullopt;
    return bytes_[offset_];
  }

  // The content of the next element when its tag is `tag`; consumes nothing
  // otherwise.
  std::optional<ByteView> read(std::uint8_t tag) {
    // Short form is one length byte below 0x80; long form is 0x80 | count followed by count
    // big-endian length bytes, e.g. 82 01 00 gives 256.
    const ByteView rest = bytes_.subspan(offset_);
    if (rest.size() < 2 || rest[0] != tag) return std::nullopt;
    std::size_t header = 2;
    std::size_t length = rest[1];
    if (length >= 0x80) {
      const std::size_t count = length & 0x7F;
      // Refuses indefinite length (count 0), more than four length bytes, a truncated header and a
      // leading zero length byte.
      if (count == 0 || count > 4 || rest.size() < 2 + count || rest[2] == 0) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | rest[2 + i];
      if (length < 0x80) return std::nullopt;  // not the shortest form
      header += count;
    }
    // Compared by subtraction so header + length cannot overflow; rest.size() >= header is
    // guaranteed by the checks above.
    if (length > rest.size() - header) return std::nullopt;
    // The offset moves only on success, so a failed read leaves the reader where it was.
    offset_ += header + length;
    return rest.subspan(header, length);
  }

  // A non-negative INTEGER in its minimal form, as its magnitude (without the
  // sign byte).
  std::optional<ByteView> unsigned_integer() {
    const std::size_t start = offset_;
    auto content = read(kTagInteger);
    if (!content) return std::nullopt;
    const ByteView c = *content;
    // Refuses empty content, a set top bit (negative), and a leading zero not needed as a sign
    // byte: 00 7F is rejected while 00 80 is accepted and yields 80.
    const bool bad = c.empty() || (c[0] & 0x80) != 0 || (c.size() > 1 && c[0] == 0 && (c[1] & 0x80) == 0);
    if (bad) {
      // Rewinds past the consumed element so a bad integer, like a failed read, consumes nothing.
      offset_ = start;
      return std::nullopt;
    }
    // Zero, encoded as a single 00, comes back as an empty magnitude.
    return c[0] == 0 ? c.subspan(1) : c;
  }

  bool small_integer(std::uint8_t expected) {
    auto value = unsigned_integer();
    // Zero must be the empty magnitude; any other expected value must be exactly one byte equal to
    // it.
    return value && value->size() == (expected == 0 ? 0 : 1) && (expected == 0 || (*value)[0] == expected);
  }

 private:
  ByteView bytes_;
  std::size_t offset_ = 0;
};

// A whole buffer that is exactly one SEQUENCE: its content.
std::optional<ByteView> only_sequence(ByteView der) {
  DerReader reader(der);
  auto content = reader.read(kTagSequence);
  // Trailing bytes after the sequence invalidate the whole buffer.
  if (!content || !reader.at_end()) return std::nullopt;
  return content;
}

ByteView curve_oid(Curve curve) {
  switch (curve) {
    case Curve::kP256:
      return kOidPrime256v1;
    case Curve::kP384:
      return kOidSecp384r1;
    case Curve::kP521:
      return kOidSecp521r1;
  }
  return {};
}

EcGroupPtr curve_group(Curve curve) { return EcGroupPtr(EC_GROUP_new_by_curve_name(curve_nid(curve))); }

// Reads the version-1 private key and the private-key octet string, then
// checks the optional parameters and public key against `curve`.
std::optional<EcdsaKeyPair> read_ec_private_key(ByteView content, Curve curve) {
  DerReader reader(content);
  // ECPrivateKey must carry version 1, encoded as the single byte 01.
  if (!reader.small_integer(1)) return std::nullopt;
  auto scalar = reader.read(kTagOctetString);
  if (!scalar) return std::nullopt;
  // The optional [0] parameters must precede the optional [1] public key; either may be absent,
  // and anything left over fails the at_end check.
  if (reader.peek_tag() == kTagContext0) {
    auto wrapped = reader.read(kTagContext0);
    if (!wrapped) return std::nullopt;
    DerReader parameters(*wrapped);
    auto oid = parameters.read(kTagOid);
    // When present, the parameters must be exactly the expected curve's named-curve OID.
    if (!oid || !parameters.at_end() || !equal(*oid, curve_oid(curve))) return std::nullopt;
  }
  std::optional<ByteView> embedded_public;
  if (reader.peek_tag() == kTagContext1) {
    auto wrapped = reader.read(kTagContext1);
    if (!wrapped) return std::nullopt;
    DerReader wrapper(*wrapped);
    auto bits = wrapper.read(kTagBitString);
    // The first BIT STRING byte counts unused bits and must be 0; the rest is the encoded point.
    if (!bits || !wrapper.at_end() || bits->empty() || (*bits)[0] != 0) return std::nullopt;
    embedded_public = bits->subspan(1);
  }
  if (!reader.at_end()) return std::nullopt;

  // The pair is built from the scalar alone; an embedded public key is only cross-checked against
  // it.
  auto pair = ecdsa_key_pair(curve, *scalar);
  if (!pair) return std::nullopt;
  if (embedded_public) {
    // Compressed or uncompressed: compare points, not encodings.
    EcGroupPtr group = curve_group(curve);
    BnCtxPtr ctx(BN_CTX_new());
    EcPointPtr stored(group ? EC_POINT_new(group.get()) : nullptr);
    EcPointPtr derived(group ? EC_POINT_new(group.get()) : nullptr);
    // Any allocation, decode or comparison failure rejects the key; EC_POINT_cmp returns 0 only
    // for equal points.
    if (!ctx || !stored || !derived ||
        EC_POINT_oct2point(group.get(), stored.get(), embedded_public->data(), embedded_public->size(), ctx.get()) !=
            1 ||
        EC_POINT_oct2point(group.get(), derived.get(), pair->public_point.data(), pair->public_point.size(),
                           ctx.get()) != 1 ||
        EC_POINT_cmp(group.get(), stored.get(), derived.get(), ctx.get()) != 0) {
      return std::nullopt;
    }
  }
  return pair;
}

// PrivateKeyInfo (version 0) or OneAsymmetricKey (version 1): the algorithm
// OID, a reader over the algorithm's parameters and the private-key octets.
// Attributes and an attached public key are passed over.
struct PrivateKeyInfo {
  ByteView algorithm_oid;
  // Left positioned just past the algorithm OID, so callers read the parameters that follow it.
  DerReader parameters;
  ByteView private_key;
};

std::optional<PrivateKeyInfo> read_private_key_info(ByteView der) {
  auto content = only_sequence(der);
  if (!content) return std::nullopt;
  DerReader reader(*content);
  auto version = reader.unsigned_integer();
  // Version 0 is the empty magnitude and version 1 the single byte 01; anything else fails.
  if (!version || version->size() > 1 || (version->size() == 1 && (*version)[0] != 1)) return std::nullopt;
  const bool version_two = version->size() == 1;
  auto algorithm = reader.read(kTagSequence);
  // Read only when the algorithm sequence was found, so a missing algorithm and a missing key fail
  // together.
  auto private_key = algorithm ? reader.read(kTagOctetString) : std::nullopt;
  if (!private_key) return std::nullopt;
  // A malformed optional element is not consumed by read, so the at_end check below still rejects
  // it.
  if (reader.peek_tag() == kTagContext0) reader.read(kTagContext0);
  if (version_two && reader.peek_tag() == kTagImplicit1) reader.read(kTagImplicit1);
  if (!reader.at_end()) return std::nullopt;

  DerReader algorithm_reader(*algorithm);
  auto oid = algorithm_reader.read(kTagOid);
  if (!oid) return std::nullopt;
  // algorithm_reader is copied with its offset past the OID.
  return PrivateKeyInfo{*oid, algorithm_reader, *private_key};
}

std::optional<RsaNumbers> read_rsa_private_key(ByteView der) {
  auto content = only_sequence(der);
  if (!content) return std::nullopt;
  DerReader reader(*content);
  if (!reader.small_integer(0)) return std::nullopt;  // version 1 means more primes
  // Exactly eight integers must follow the version; only the first five are kept.
  std::array<std::optional<ByteView>, 8> values;
  for (auto& value : values) {
    value = reader.unsigned_integer();
    if (!value) return std::nullopt;
  }
  if (!reader.at_end()) return std::nullopt;
  // The stored CRT values (dp, dq, qinv) are not taken: they are recomputed
  // from the primes whenever they are needed.
  return RsaNumbers{SecretBuffer(*values[0]), SecretBuffer(*values[1]), SecretBuffer(*values[2]),
                    SecretBuffer(*values[3]), SecretBuffer(*values[4])};
}

}  // namespace

int curve_nid(Curve curve) {
  switch (curve) {
    case Curve::kP256:
      return NID_X9_62_prime256v1;
    case Curve::kP384:
      return NID_secp384r1;
    case Curve::kP521:
      return NID_secp521r1;
  }
  return NID_undef;
}

// Bytes per scalar or coordinate: the field size rounded up to whole bytes, so 521 bits give 66.
std::size_t curve_scalar_size(Curve curve) {
  switch (curve) {
    case Curve::kP256:
      return 32;
    case Curve::kP384:
      return 48;
    case Curve::kP521:
      return 66;
  }
  return 0;
}

std::optional<RsaNumbers> read_pkcs1_rsa(ByteView der) { return read_rsa_private_key(der); }

std::optional<RsaNumbers> read_pkcs8_rsa(ByteView der) {
  auto info = read_private_key_info(der);
  if (!info || !equal(info->algorithm_oid, kOidRsaEncryption)) return std::nullopt;
  auto null = info->parameters.read(kTagNull);
  // RSA parameters must be a single NULL with empty content and nothing after it.
  if (!null || !null->empty() || !info->parameters.at_end()) return std::nullopt;
  return read_rsa_private_key(info->private_key);
}

std::optional<EcdsaKeyPair> read_sec1_ec(ByteView der, Curve curve) {
  auto content = only_sequence(der);
  if (!content) return std::nullopt;
  return read_ec_private_key(*content, curve);
}

std::optional<EcdsaKeyPair> read_pkcs8_ec(ByteView der, Curve curve) {
  auto info = read_private_key_info(der);
  if (!info || !equal(info->algorithm_oid, kOidEcPublicKey)) return std::nullopt;
  auto named_curve = info->parameters.read(kTagOid);
  if (!named_curve || !info->parameters.at_end() || !equal(*named_curve, curve_oid(curve))) return std::nullopt;
  // The inner octets are a SEC1 ECPrivateKey, which is again checked against the same curve.
  return read_sec1_ec(info->private_key, curve);
}

std::optional<Ed25519KeyPair> read_ed25519_pkcs8(ByteView der) {
  // Any other layout, including one with attributes or a public key, is refused; the remaining 32
  // bytes are the seed.
  if (der.size() != kEd25519Prefix.size() + 32 || !equal(der.first(kEd25519Prefix.size()), kEd25519Prefix)) {
    return std::nullopt;
  }
  return ed25519_key_pair(der.subspan(kEd25519Prefix.size()));
}

Result<RsaKeyPair> rsa_key_pair(const RsaNumbers& numbers) {
  BnPtr p = bn_from_bytes(numbers.p.bytes());
  BnPtr q = bn_from_bytes(numbers.q.bytes());
  // iqmp will hold q⁻¹ mod p, the CRT coefficient, which is derived here rather than read from the
  // file.
  BnPtr iqmp(BN_secure_new());
  BnCtxPtr ctx(BN_CTX_secure_new());
  if (!p || !q || !iqmp || !ctx) return fail("cryptographic error");
  BN_set_flags(iqmp.get(), BN_FLG_CONSTTIME);
  // No inverse when the primes share a factor (or one of them is 0 or 1).
  if (BN_is_zero(p.get()) || BN_is_one(p.get()) || BN_mod_inverse(iqmp.get(), q.get(), p.get(), ctx.get()) == nullptr) {
    return fail("cryptographic error");
  }
  // Every output is an SSH mpint body: leading zeros are stripped and a sign byte is added where
  // the top bit is set.
  return RsaKeyPair{mpint_from_magnitude(numbers.n.bytes()), mpint_from_magnitude(numbers.e.bytes()),
                    mpint_from_magnitude(numbers.d.bytes()), bn_to_mpint(iqmp.get()),
                    mpint_from_magnitude(numbers.p.bytes()), mpint_from_magnitude(numbers.q.bytes())};
}

std::optional<EcdsaKeyPair> ecdsa_key_pair(Curve curve, ByteView scalar) {
  const std::size_t size = curve_scalar_size(curve);
  // A shorter scalar is allowed because leading zeros are implicit; the check below enforces 1 <=
  // d < order.
  if (scalar.empty() || scalar.size() > size) return std::nullopt;
  EcGroupPtr group = curve_group(curve);
  BnCtxPtr ctx(BN_CTX_secure_new());
  BnPtr d = bn_from_bytes(scalar);
  if (!group || !ctx || !d) return std::nullopt;
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) return std::nullopt;
  EcPointPtr point(EC_POINT_new(group.get()));
  if (!point || EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, ctx.get()) != 1) {
    return std::nullopt;
  }
  // Uncompressed form is 04 followed by x and y, each ceil(degree/8) bytes; for degree 521 that is
  // 1 + 2*66 = 133.
  Bytes encoded(1 + 2 * ((EC_GROUP_get_degree(group.get()) + 7) / 8));
  if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(),
                         ctx.get()) != encoded.size()) {
    return std::nullopt;
  }
  // Stored padded to the curve width, e.g. a 31-byte P-256 scalar gains one leading zero.
  auto fixed = bn_to_fixed(d.get(), size);
  if (!fixed) return std::nullopt;
  return EcdsaKeyPair{curve, std::move(encoded), std::move(*fixed)};
}

bool is_uncompressed_curve_point(Curve curve, ByteView encoded) {
  // Only the 04 form of exact length passes, e.g. 65 bytes for P-256. Decoding, curve membership
  // and not being the point at infinity are also required.
  if (encoded.size() != 1 + 2 * curve_scalar_size(curve) || encoded[0] != 0x04) return false;
  EcGroupPtr group = curve_group(curve);
  BnCtxPtr ctx(BN_CTX_new());
  EcPointPtr point(group ? EC_POINT_new(group.get()) : nullptr);
  return ctx && point && EC_POINT_oct2point(group.get(), point.get(), encoded.data(), encoded.size(), ctx.get()) == 1 &&
         EC_POINT_is_on_curve(group.get(), point.get(), ctx.get()) == 1 &&
         EC_POINT_is_at_infinity(group.get(), point.get()) == 0;
}

std::optional<Ed25519KeyPair> ed25519_key_pair(ByteView seed) {
  if (seed.size() != 32) return std::nullopt;
  // OpenSSL derives the public key from the seed; length goes in as the buffer's size and must
  // come back as 32.
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return std::nullopt;
  Ed25519KeyPair pair{{}, SecretBuffer(seed)};
  std::size_t length = pair.public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &length) != 1 || length != 32) {
    return std::nullopt;
  }
  return pair;
}

}  // namespace tarnwick::keys
