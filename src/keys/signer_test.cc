/*
 * Tests sign_with_loaded_key by signing with keys loaded from fixture files or built from known
 * numbers. Each returned blob is split into its algorithm name and signature bytes, which are
 * checked against fixed expected bytes and against an OpenSSL verification that uses only the
 * key's public blob. The helpers turn hex text into bytes, load fixtures through
 * parse_private_key, and wrap a bare KeyPair in a LoadedKey. Further tests cover the nonce
 * generator and the bits-to-integer step on their own, RSA hash choice by flags, RSA keys with
 * altered numbers, a short modulus, repeat determinism, and signing from several threads with one
 * key.
 */
#include "keys/signer.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>

#include "keys/openssl_handles.h"
#include "keys/pem_keys.h"
#include "keys/rfc6979.h"
#include "tests/support/openssh_container.h"
#include "tests/support/files.h"

namespace tarnwick::keys {
namespace {

const std::filesystem::path kFixtures = tarnwick::testing::fixtures_folder();

// Reads two hex digits per byte, so an odd last digit is skipped by the i + 1 < size bound. An
// empty view gives empty Bytes, which the Ed25519 vector with an empty message relies on.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string fixture(const std::string& name) { return tarnwick::testing::read_file(kFixtures / name); }

// A parse failure is reported with its error text and then aborts, because every caller uses the
// returned key without checking it.
LoadedKey load(const std::string& name) {
  KeyInput input{"id", "name", SecretBuffer(fixture(name)), std::nullopt, false};
  auto key = parse_private_key(input);
  EXPECT_TRUE(key.has_value()) << name << ": " << key.error();
  if (!key) std::abort();
  return std::move(*key);
}

// Lets a test sign with numbers it built or altered itself, without a key file, under the same id
// and name strings that load uses.
LoadedKey from_pair(KeyPair pair) { return LoadedKey("id", "name", PrivateKeyRecord{std::move(pair), ""}, false); }

struct Signature {
  std::string algorithm;
  Bytes bytes;
};

// The blob must be a string name followed by exactly one string, and any trailing byte fails the
// expectation. A short blob gives an empty Signature, so later comparisons fail instead of reading
// missing values.
Signature split(const Bytes& blob) {
  WireReader reader(blob);
  auto algorithm = reader.text();
  auto bytes = reader.string();
  EXPECT_TRUE(algorithm && bytes && reader.at_end());
  if (!algorithm || !bytes) return {};
  return {std::string(*algorithm), Bytes(bytes->begin(), bytes->end())};
}

// The magnitude of an mpint (the sign byte dropped), checking its form.
Bytes mpint_magnitude(ByteView mpint) {
  EXPECT_FALSE(mpint.empty());
  EXPECT_EQ(mpint[0] & 0x80, 0) << "negative";
  // An mpint carries a zero byte only when the next byte's top bit is set, as in 00 9C for a value
  // starting 0x9C. A zero followed by a byte below 0x80 would be a longer encoding than needed.
  if (mpint.size() > 1 && mpint[0] == 0) {
    EXPECT_NE(mpint[1] & 0x80, 0) << "redundant leading zero";
    mpint = mpint.subspan(1);
  }
  return Bytes(mpint.begin(), mpint.end());
}

// r and s of an ECDSA signature blob's bytes.
std::pair<Bytes, Bytes> ecdsa_r_s(const Bytes& signature) {
  WireReader reader(signature);
  auto r = reader.string();
  auto s = reader.string();
  // The ECDSA signature bytes must hold exactly two mpints, r then s, and nothing after them.
  EXPECT_TRUE(r && s && reader.at_end());
  if (!r || !s) return {};
  return {mpint_magnitude(*r), mpint_magnitude(*s)};
}

// Verifies `signature_blob` over `data` with OpenSSL against the public key
// blob alone, as an SSH server would.
bool verify(const Bytes& key_blob, ByteView data, const Bytes& signature_blob) {
  WireReader key(key_blob);
  auto algorithm = key.text();
  // The signature is split before the key type is examined, so a malformed signature blob fails
  // its expectation even when the key blob cannot be read.
  const Signature signature = split(signature_blob);
  if (!algorithm) return false;
  PkeyPtr pkey;
  const EVP_MD* md = nullptr;
  // The RSA and Ed25519 signature bytes are verified as they stand; only the ECDSA branch below
  // replaces them with a DER encoding.
  Bytes der_signature = signature.bytes;
  if (*algorithm == "ssh-ed25519") {
    auto raw = key.string();
    // An Ed25519 signature is always 64 bytes, and its name must match the key's.
    if (!raw || signature.algorithm != "ssh-ed25519" || signature.bytes.size() != 64) return false;
    pkey.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size()));
  } else {
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    std::string key_type;
    BnPtr e, n;
    if (*algorithm == "ssh-rsa") {
      auto e_bytes = key.string();
      auto n_bytes = key.string();
      if (!e_bytes || !n_bytes) return false;
      e = bn_from_bytes(*e_bytes);
      n = bn_from_bytes(*n_bytes);
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
      key_type = "RSA";
      // The signature's own name picks the hash, as a server would, and any other name is refused.
      if (signature.algorithm == "rsa-sha2-512")
        md = EVP_sha512();
      else if (signature.algorithm == "rsa-sha2-256")
        md = EVP_sha256();
      else
        return false;
      // An RSA signature must be exactly as wide as the modulus, e.g. 256 bytes for a 2048-bit n,
      // so a signature whose leading zero bytes were stripped would be rejected here.
      if (signature.bytes.size() != static_cast<std::size_t>(BN_num_bytes(n.get()))) return false;
    } else {
      auto curve = key.text();
      auto point = key.string();
      if (!curve || !point || signature.algorithm != *algorithm) return false;
      // The SSH curve name selects OpenSSL's group and the matching hash: nistp256 gives SHA-256,
      // nistp384 gives SHA-384, and any other name gives the P-521 group with SHA-512.
      const char* group = *curve == "nistp256" ? "prime256v1" : *curve == "nistp384" ? "secp384r1" : "secp521r1";
      md = *curve == "nistp256" ? EVP_sha256() : *curve == "nistp384" ? EVP_sha384() : EVP_sha512();
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size());
      key_type = "EC";
      // OpenSSL verifies ECDSA from a DER SEQUENCE of r and s, so the two SSH mpints are
      // re-encoded here. ECDSA_SIG_set0 hands both BIGNUMs to sig, and ECDSA_SIG_free releases
      // them with it.
      auto [r, s] = ecdsa_r_s(signature.bytes);
      ECDSA_SIG* sig = ECDSA_SIG_new();
      ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                     BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
      unsigned char* der = nullptr;
      const int length = i2d_ECDSA_SIG(sig, &der);
      der_signature.assign(der, der + length);
      OPENSSL_free(der);
      ECDSA_SIG_free(sig);
    }
    // The key is imported from public parameters only, so no private number from the LoadedKey
    // takes part in verification.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder.get());
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, key_type.c_str(), nullptr));
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    pkey.reset(raw);
  }
  if (!pkey) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // A non-null pointer is passed even for an empty message, which the empty-message cases below
  // exercise.
  static const std::uint8_t nothing = 0;
  // md stays null for Ed25519, which signs the message itself rather than a digest; for RSA and
  // ECDSA it is the hash chosen above.
  return EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), der_signature.data(), der_signature.size(), data.empty() ? &nothing : data.data(),
                          data.size()) == 1;
}

// For each vector, the group order is written big-endian at the curve's scalar width and the
// message is hashed with the vector's hash. Both then go with the private scalar x to
// Rfc6979Nonces, whose first nonce must equal the listed k.
TEST(Rfc6979, NoncesOfTheP256AndP384Vectors) {
  struct Vector {
    const EVP_MD* md;
    Curve curve;
    std::string_view x, message, k;
  };
  const Vector vectors[] = {
      {EVP_sha256(), Curve::kP256, "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721", "sample",
       "a6e3c57dd01abe90086538398355dd4c3b17aa873382b0f24d6129493d8aad60"},
      {EVP_sha256(), Curve::kP256, "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721", "test",
       "d16b6ae827f17175e040871a1c7ec3500192c4c92677336ec2537acaee0008e0"},
      {EVP_sha384(), Curve::kP384,
       "6b9d3dad2e1b8c1c05b19875b6659f4de23c3b667bf297ba9aa47740787137d896d5724e4c70a825f872c9ea60d2edf5", "sample",
       "94ed910d1a099dad3254e9242ae85abde4ba15168eaf0ca87a555fd56d10fbca2907e3e83ba95368623b8c4686915cf9"},
      {EVP_sha384(), Curve::kP384,
       "6b9d3dad2e1b8c1c05b19875b6659f4de23c3b667bf297ba9aa47740787137d896d5724e4c70a825f872c9ea60d2edf5", "test",
       "015ee46a5bf88773ed9123a5ab0807962d193719503c527b031b4c2d225092ada71f4a459bc0da98adb95837db8312ea"},
  };
  for (const Vector& v : vectors) {
    EcGroupPtr group(EC_GROUP_new_by_curve_name(curve_nid(v.curve)));
    Bytes order(curve_scalar_size(v.curve));
    BN_bn2binpad(EC_GROUP_get0_order(group.get()), order.data(), static_cast<int>(order.size()));
    Bytes hash(EVP_MAX_MD_SIZE);
    unsigned int hash_length = 0;
    EVP_Digest(v.message.data(), v.message.size(), hash.data(), &hash_length, v.md, nullptr);
    hash.resize(hash_length);
    Rfc6979Nonces nonces(v.md, order, hex(v.x), hash);
    auto k = nonces.next();
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(Bytes(k->bytes().begin(), k->bytes().end()), hex(v.k)) << v.message;
    // A second next() must give a different nonce, so a rejected first candidate is never offered
    // again.
    auto retry = nonces.next();
    ASSERT_TRUE(retry.has_value());
    EXPECT_FALSE(retry->equals(k->bytes()));
  }
}

TEST(Rfc6979, Bits2IntKeepsTheLeftmostBits) {
  // 521-bit order, 512-bit hash: no shift, widened to 66 bytes.
  Bytes hash(64, 0xFF);
  // 66 bytes is 521 bits rounded up to whole bytes, so the 64 hash bytes land after two zero
  // bytes.
  SecretBuffer widened = rfc6979_bits2int(hash, 521);
  ASSERT_EQ(widened.size(), 66u);
  EXPECT_EQ(widened[0], 0);
  EXPECT_EQ(widened[1], 0);
  EXPECT_EQ(widened[2], 0xFF);
  // 1024 bits down to 521: the top 521 bits, i.e. shifted right by 503.
  Bytes t(128, 0);
  t[0] = 0x80;
  // 2^1023 shifted right by 503 is 2^520, the lowest bit of the first of 66 bytes (which hold bits
  // 527 down to 0), hence 0x01 followed by zeros.
  SecretBuffer top = rfc6979_bits2int(t, 521);
  ASSERT_EQ(top.size(), 66u);
  EXPECT_EQ(top[0], 0x01);
  for (std::size_t i = 1; i < 66; ++i) EXPECT_EQ(top[i], 0) << i;
}

// Each key is built from the vector's private scalar and signs the vector message with flags 0.
// Matching r and s show the signer derives its nonce deterministically and uses the curve's hash.
TEST(SignWithLoadedKey, EcdsaReproducesTheRfc6979Signatures) {
  struct Vector {
    Curve curve;
    std::string_view x, message, r, s;
  };
  const Vector vectors[] = {
      {Curve::kP256, "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721", "sample",
       "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
       "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
      {Curve::kP256, "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721", "test",
       "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
       "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
      {Curve::kP384, "6b9d3dad2e1b8c1c05b19875b6659f4de23c3b667bf297ba9aa47740787137d896d5724e4c70a825f872c9ea60d2edf5",
       "sample", "94edbb92a5ecb8aad4736e56c691916b3f88140666ce9fa73d64c4ea95ad133c81a648152e44acf96e36dd1e80fabe46",
       "99ef4aeb15f178cea1fe40db2603138f130e740a19624526203b6351d0a3a94fa329c145786e679e7b82c71a38628ac8"},
      {Curve::kP384, "6b9d3dad2e1b8c1c05b19875b6659f4de23c3b667bf297ba9aa47740787137d896d5724e4c70a825f872c9ea60d2edf5",
       "test", "8203b63d3c853e8d77227fb377bcf7b7b772e97892a80f36ab775d509d7a5feb0542a7f0812998da8f1dd3ca3cf023db",
       "ddd0760448d42d8a43af45af836fce4de8be06b485e9b61b827c2f13173923e06a739f040649a667bf3b828246baa5a5"},
      {Curve::kP521,
       "00fad06daa62ba3b25d2fb40133da757205de67f5bb0018fee8c86e1b68c7e75caa896eb32f1f47c70855836a6d16fcc1466f6d8fbe"
       "c67db89ec0c08b0e996b83538",
       "sample",
       "00c328fafcbd79dd77850370c46325d987cb525569fb63c5d3bc53950e6d4c5f174e25a1ee9017b5d450606add152b534931d7d4e"
       "8455cc91f9b15bf05ec36e377fa",
       "00617cce7cf5064806c467f678d3b4080d6f1cc50af26ca209417308281b68af282623eaa63e5b5c0723d8b8c37ff0777b1a20f8c"
       "cb1dccc43997f1ee0e44da4a67a"},
  };
  // The vector values are padded hex (the P-521 ones start with 00), while ecdsa_r_s returns
  // magnitudes, so leading zero bytes are dropped before comparing.
  auto without_leading_zeros = [](Bytes number) {
    number.erase(number.begin(), std::find_if(number.begin(), number.end(), [](std::uint8_t b) { return b != 0; }));
    return number;
  };
  for (const Vector& v : vectors) {
    auto pair = ecdsa_key_pair(v.curve, hex(v.x));
    ASSERT_TRUE(pair.has_value());
    LoadedKey key = from_pair(std::move(*pair));
    auto blob = sign_with_loaded_key(key, as_bytes(v.message), 0);
    ASSERT_TRUE(blob.has_value());
    const Signature signature = split(*blob);
    EXPECT_EQ(signature.algorithm, ssh_algorithm_name(key.record().pair));
    auto [r, s] = ecdsa_r_s(signature.bytes);
    EXPECT_EQ(r, without_leading_zeros(hex(v.r)));
    EXPECT_EQ(s, without_leading_zeros(hex(v.s)));
    EXPECT_TRUE(verify(key.blob(), as_bytes(v.message), *blob));
  }
}

// Each key is built from its 32-byte seed. The test checks the derived public key and then the
// whole 64-byte signature; the first vector signs an empty message.
TEST(SignWithLoadedKey, Ed25519ReproducesTheRfc8032Signatures) {
  struct Vector {
    std::string_view seed, public_key, message, signature;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "dc027beceea1ec40a"},
  };
  for (const Vector& v : vectors) {
    auto pair = ed25519_key_pair(hex(v.seed));
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(Bytes(pair->public_key.begin(), pair->public_key.end()), hex(v.public_key));
    LoadedKey key = from_pair(std::move(*pair));
    const Bytes message = hex(v.message);
    // An RSA flag is passed and must not change anything for an Ed25519 key.
    auto blob = sign_with_loaded_key(key, message, kSignRsaSha512);
    ASSERT_TRUE(blob.has_value());
    const Signature signature = split(*blob);
    EXPECT_EQ(signature.algorithm, "ssh-ed25519");
    EXPECT_EQ(signature.bytes, hex(v.signature));
    EXPECT_TRUE(verify(key.blob(), message, *blob));
  }
}

// Every fixture format and key type signs a message containing a zero byte and an empty message.
// Each result must verify, fail for other data, and come out the same when signed again.
TEST(SignWithLoadedKey, EveryFixtureKeySignsAndOpenSslVerifies) {
  const Bytes data = {'s', 'e', 's', 's', 'i', 'o', 'n', 0, 1, 2};
  for (const char* name :
       {"openssh-ed25519", "openssh-ecdsa256", "openssh-ecdsa384", "openssh-ecdsa521", "openssh-rsa2048",
        "openssh-rsa3072", "pkcs1-rsa2048.pem", "pkcs8-rsa2048.pem", "sec1-ec-p256.pem", "sec1-ec-p384.pem",
        "pkcs8-ec-p256.pem", "pkcs8-ec-p384.pem", "pkcs8-ed25519.pem", "same-ecdsa384.pkcs8"}) {
    SCOPED_TRACE(name);
    LoadedKey key = load(name);
    for (ByteView message : {ByteView(data), ByteView()}) {
      // Both RSA bits are set; RsaFlagsChooseTheHash shows that SHA-512 is the one chosen.
      auto first = sign_with_loaded_key(key, message, kSignRsaSha256 | kSignRsaSha512);
      ASSERT_TRUE(first.has_value());
      EXPECT_TRUE(verify(key.blob(), message, *first));
      EXPECT_FALSE(verify(key.blob(), as_bytes("other"), *first));
      // Deterministic for every kind.
      EXPECT_EQ(sign_with_loaded_key(key, message, kSignRsaSha256 | kSignRsaSha512), first);
    }
  }
}

// Flags 0, 1 and 8 set neither bit 2 nor bit 4, so no RSA hash is named and nothing is signed.
// When both bits are set, as in 6 or all ones, SHA-512 is chosen. 256 bytes is the width of a
// 2048-bit modulus.
TEST(SignWithLoadedKey, RsaFlagsChooseTheHash) {
  LoadedKey key = load("openssh-rsa2048");
  EXPECT_FALSE(sign_with_loaded_key(key, as_bytes("data"), 0).has_value());
  EXPECT_FALSE(sign_with_loaded_key(key, as_bytes("data"), 1).has_value());
  EXPECT_FALSE(sign_with_loaded_key(key, as_bytes("data"), 8).has_value());
  for (auto [flags, algorithm] : {std::pair<std::uint32_t, std::string_view>{2, "rsa-sha2-256"},
                                  {3, "rsa-sha2-256"},
                                  {4, "rsa-sha2-512"},
                                  {6, "rsa-sha2-512"},
                                  {0xFFFFFFFF, "rsa-sha2-512"}}) {
    auto blob = sign_with_loaded_key(key, as_bytes("data"), flags);
    ASSERT_TRUE(blob.has_value()) << flags;
    const Signature signature = split(*blob);
    EXPECT_EQ(signature.algorithm, algorithm);
    EXPECT_EQ(signature.bytes.size(), 256u);
    EXPECT_TRUE(verify(key.blob(), as_bytes("data"), *blob));
  }
}

// Clones each number so one copy can be altered without touching the loaded key; the order follows
// RsaKeyPair's aggregate member order.
RsaKeyPair copy_rsa(const RsaKeyPair& pair) {
  return {pair.n.clone(), pair.e.clone(), pair.d.clone(), pair.iqmp.clone(), pair.p.clone(), pair.q.clone()};
}

TEST(SignWithLoadedKey, RsaKeysThatFailTheirChecksSignNothing) {
  LoadedKey good = load("openssh-rsa2048");
  const auto& pair = std::get<RsaKeyPair>(good.record().pair);
  // Each case applies one change to a fresh copy and signs with SHA-512, so it differs from the
  // good key in one number only.
  auto with = [&](auto change) {
    RsaKeyPair copy = copy_rsa(pair);
    change(copy);
    return sign_with_loaded_key(from_pair(std::move(copy)), as_bytes("data"), kSignRsaSha512);
  };
  EXPECT_TRUE(with([](RsaKeyPair&) {}).has_value());
  // The stored coefficient is not used.
  EXPECT_TRUE(with([](RsaKeyPair& k) { k.iqmp = SecretBuffer(std::string_view("\x01")); }).has_value());
  // Flipping bit 1 of the last byte of d or p breaks the relation among the numbers, so the
  // consistency check fails and nothing is signed.
  EXPECT_FALSE(with([](RsaKeyPair& k) { k.d[k.d.size() - 1] ^= 2; }).has_value());
  EXPECT_FALSE(with([](RsaKeyPair& k) { k.p[k.p.size() - 1] ^= 2; }).has_value());
  EXPECT_FALSE(with([](RsaKeyPair& k) { k.e = SecretBuffer(); }).has_value());
  EXPECT_FALSE(with([](RsaKeyPair& k) { k.e = SecretBuffer(std::string_view("\x01")); }).has_value());
  EXPECT_FALSE(with([](RsaKeyPair& k) { k.e = SecretBuffer(hex("0200000001")); }).has_value());  // 2^33 + 1
  // n's sign byte removed: its top bit now reads as negative.
  EXPECT_FALSE(with([](RsaKeyPair& k) { k.n = SecretBuffer(k.n.bytes().subspan(1)); }).has_value());
  // Swapping p and n gives numbers that no longer fit together, so the check fails.
  EXPECT_FALSE(with([](RsaKeyPair& k) { std::swap(k.p, k.n); }).has_value());
}

TEST(SignWithLoadedKey, ShortRsaModulusRefusesOnlyWhatDoesNotFit) {
  // A 512-bit key: k = 64 bytes, too short for a SHA-512 DigestInfo (83 + 11).
  PkeyPtr generated(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(512)));
  ASSERT_TRUE(generated);
  // Reads one RSA parameter of the generated key as an mpint, then frees the BIGNUM with
  // BN_clear_free, which clears it first.
  auto get = [&](const char* name) {
    BIGNUM* number = nullptr;
    EVP_PKEY_get_bn_param(generated.get(), name, &number);
    SecretBuffer out = bn_to_mpint(number);
    BN_clear_free(number);
    return out;
  };
  RsaKeyPair pair{get(OSSL_PKEY_PARAM_RSA_N),       get(OSSL_PKEY_PARAM_RSA_E),
                  get(OSSL_PKEY_PARAM_RSA_D),       get(OSSL_PKEY_PARAM_RSA_COEFFICIENT1),
                  get(OSSL_PKEY_PARAM_RSA_FACTOR1), get(OSSL_PKEY_PARAM_RSA_FACTOR2)};
  LoadedKey key = from_pair(std::move(pair));
  // SHA-512 is refused for this short modulus, while SHA-256's 51-byte DigestInfo plus 11 bytes of
  // padding, 62 bytes, fits and yields a 64-byte signature.
  EXPECT_FALSE(sign_with_loaded_key(key, as_bytes("data"), kSignRsaSha512).has_value());
  auto blob = sign_with_loaded_key(key, as_bytes("data"), kSignRsaSha256);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(split(*blob).bytes.size(), 64u);
  EXPECT_TRUE(verify(key.blob(), as_bytes("data"), *blob));
}

// Flags 0 and 6 must give identical bytes and the key's own algorithm name, for Ed25519 and for
// both ECDSA curves.
TEST(SignWithLoadedKey, EcdsaAndEd25519IgnoreTheFlags) {
  for (const char* name : {"openssh-ed25519", "openssh-ecdsa256", "openssh-ecdsa521"}) {
    LoadedKey key = load(name);
    auto plain = sign_with_loaded_key(key, as_bytes("data"), 0);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(sign_with_loaded_key(key, as_bytes("data"), 6), plain);
    EXPECT_EQ(split(*plain).algorithm, ssh_algorithm_name(key.record().pair));
  }
}

// The SHA-256 of each signature blob over one message, recorded before the
// keys kept their OpenSSL key from load to release: ECDSA with RFC 6979
// nonces and RSA PKCS#1 v1.5 are deterministic, so the bytes must not change.
TEST(SignWithLoadedKey, FixtureSignaturesAreTheRecordedBytes) {
  struct Case {
    const char* fixture;
    std::uint32_t flags;
    std::string_view sha256;
  };
  const Case cases[] = {
      {"openssh-ed25519", 0, "06d54a38bdefcb33da2f8bb07e38aa1ed5490e1428e47726e5b7a5e1ef44bbb4"},
      {"openssh-ecdsa256", 0, "f0142cbee0f075db6a5ea6b773d5ed07693fe723f197f1b15fb70a44201f0773"},
      {"openssh-ecdsa384", 0, "4ce889b46f11e2ad8dacf2d0213e94776a8027e255c3d06cf8b60adb4bf496da"},
      {"openssh-ecdsa521", 0, "7c316e42f378ae9890b51e4240109fddc05ec8fa774dc10bd8e0b0448bb107d5"},
      {"openssh-rsa2048", kSignRsaSha256, "845542295f6bede0c145c05f88ca9239c0b3c37da89271bbb887750b6d030908"},
      {"pkcs8-rsa2048.pem", kSignRsaSha512, "e28f7ee1ed9c843e7167aaa971ac331159a8b76446d0baa605481ce2884ee4a0"},
  };
  const ByteView message = as_bytes("ssh session to sign");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const LoadedKey key = load(c.fixture);
    for (int round = 0; round < 2; ++round) {  // the kept key is not worn by use
      auto blob = sign_with_loaded_key(key, message, c.flags);
      ASSERT_TRUE(blob.has_value());
      std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
      SHA256(blob->data(), blob->size(), digest.data());
      // Only the digest is stored, so a mismatch shows that the bytes changed but not where;
      // verify then confirms the blob is still valid.
      EXPECT_EQ(Bytes(digest.begin(), digest.end()), hex(c.sha256));
      EXPECT_TRUE(verify(key.blob(), message, *blob));
    }
  }
}

// An RSA key whose numbers do not fit together still loads (the file reads
// cleanly) and answers no sign request: its check ran once, at load.
TEST(SignWithLoadedKey, RsaKeyFailingItsCheckLoadsAndSignsNothing) {
  tarnwick::testing::Container container = tarnwick::testing::Container::of(fixture("openssh-rsa2048"));
  // The private section: two check numbers, "ssh-rsa", then n, e, d.
  WireReader reader(container.private_section);
  ASSERT_TRUE(reader.u32() && reader.u32() && reader.string() && reader.string() && reader.string());
  const auto d = reader.string();
  ASSERT_TRUE(d.has_value());
  // d is a view into private_section, so its offset comes from pointer difference. Flipping bit 1
  // of its last byte changes d while keeping every length, so the file still parses.
  const std::size_t d_last = static_cast<std::size_t>(d->data() - container.private_section.data()) + d->size() - 1;
  container.private_section[d_last] ^= 2;

  KeyInput input{"id", "name", SecretBuffer(container.text()), std::nullopt, false};
  auto key = parse_private_key(input);
  ASSERT_TRUE(key.has_value()) << key.error();
  // The public blob equals the untouched fixture's, so the key loads as the same identity; only
  // signing tells the two apart.
  EXPECT_EQ(key->blob(), load("openssh-rsa2048").blob());
  // Every RSA flag combination is refused for this key.
  for (std::uint32_t flags : {kSignRsaSha256, kSignRsaSha512, kSignRsaSha256 | kSignRsaSha512}) {
    EXPECT_FALSE(sign_with_loaded_key(*key, as_bytes("data"), flags).has_value()) << flags;
  }
}

}  // namespace
}  // namespace tarnwick::keys

namespace tarnwick::keys {
namespace {

// Four threads sign 20 times each with one LoadedKey and compare each result with one made
// beforehand. Because signing is deterministic, any difference means one signature disturbed
// another; the RSA flag is ignored by the non-RSA keys.
TEST(SignWithLoadedKey, OneKeySignsFromSeveralThreadsAtOnce) {
  for (const char* name : {"openssh-ed25519", "openssh-ecdsa384", "openssh-rsa2048"}) {
    LoadedKey key = load(name);
    const auto expected = sign_with_loaded_key(key, as_bytes("data"), kSignRsaSha256);
    ASSERT_TRUE(expected.has_value());
    std::vector<std::thread> threads;
    // Atomic because all four threads may increment it at once.
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          if (sign_with_loaded_key(key, as_bytes("data"), kSignRsaSha256) != expected) ++mismatches;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0) << name;
  }
}

}  // namespace
}  // namespace tarnwick::keys
