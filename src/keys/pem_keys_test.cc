#include "keys/pem_keys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "keys/strict_pem.h"
#include "tests/support/files.h"

namespace tarnwick::keys {
namespace {

const std::filesystem::path kFixtures = tarnwick::testing::fixtures_folder();

Bytes der_of(const std::string& name) {
  auto block = decode_strict_pem(tarnwick::testing::read_file(kFixtures / name));
  EXPECT_TRUE(block.has_value()) << name;
  if (!block) return {};
  return Bytes(block->bytes.bytes().begin(), block->bytes.bytes().end());
}

Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// version 0, n = 15, e = 3, d = 3, p = 5, q = 3, dp, dq, qinv = 1.
const std::string kSmallRsa =
    "020100"
    "02010f"
    "020103"
    "020103"
    "020105"
    "020103"
    "020101"
    "020101"
    "020102";

// kSmallRsa with its modulus (the second number) encoded as `modulus_hex`.
std::string with_modulus(std::string_view modulus_hex) {
  return kSmallRsa.substr(0, 6) + std::string(modulus_hex) + kSmallRsa.substr(12);
}

Bytes sequence(std::string_view content_hex) {
  // Both header bytes written as hex too: GCC 12 misjudges an insert after a
  // two-byte initializer list as out of bounds.
  char header[24];
  std::snprintf(header, sizeof header, "30%02zx", content_hex.size() / 2);
  return hex(std::string(header) + std::string(content_hex));
}

TEST(DerReaders, SmallRsaKeyReadsAndGetsItsCoefficient) {
  auto numbers = read_pkcs1_rsa(sequence(kSmallRsa));
  ASSERT_TRUE(numbers.has_value());
  EXPECT_EQ(Bytes(numbers->n.bytes().begin(), numbers->n.bytes().end()), Bytes{15});
  auto pair = rsa_key_pair(*numbers);
  ASSERT_TRUE(pair.has_value()) << pair.error();
  // q^-1 mod p = 3^-1 mod 5 = 2, whatever the file said.
  EXPECT_EQ(Bytes(pair->iqmp.bytes().begin(), pair->iqmp.bytes().end()), Bytes{2});
}

TEST(DerReaders, RefuseNonCanonicalDer) {
  const std::vector<std::pair<std::string, Bytes>> bad = {
      {"trailing byte",
       [] {
         Bytes b = sequence(kSmallRsa);
         b.push_back(0);
         return b;
       }()},
      {"long form for a short length",
       [] {
         Bytes b = sequence(kSmallRsa);
         b.insert(b.begin() + 1, 0x81);
         return b;
       }()},
      {"indefinite length",
       [] {
         Bytes b = sequence(kSmallRsa);
         b[1] = 0x80;
         b.push_back(0);
         b.push_back(0);
         return b;
       }()},
      {"length past the end",
       [] {
         Bytes b = sequence(kSmallRsa);
         b[1] += 1;
         return b;
       }()},
      {"negative modulus", sequence(with_modulus("0201f1"))},
      {"padded integer", sequence(with_modulus("0202000f"))},
      {"empty integer", sequence(with_modulus("0200"))},
      {"version 1 (more primes)", sequence("020101" + kSmallRsa.substr(6))},
      {"a number missing", sequence(kSmallRsa.substr(0, kSmallRsa.size() - 6))},
      {"an extra number", sequence(kSmallRsa + "020101")},
      {"empty", {}},
  };
  for (const auto& [what, der] : bad) EXPECT_FALSE(read_pkcs1_rsa(der).has_value()) << what;
}

TEST(DerReaders, EachReaderTakesOnlyItsOwnStructure) {
  const Bytes pkcs1 = der_of("pkcs1-rsa2048.pem");
  const Bytes pkcs8_rsa = der_of("pkcs8-rsa2048.pem");
  const Bytes sec1_256 = der_of("sec1-ec-p256.pem");
  const Bytes pkcs8_256 = der_of("pkcs8-ec-p256.pem");
  const Bytes pkcs8_384 = der_of("pkcs8-ec-p384.pem");
  const Bytes pkcs8_ed = der_of("pkcs8-ed25519.pem");

  EXPECT_TRUE(read_pkcs1_rsa(pkcs1));
  EXPECT_FALSE(read_pkcs1_rsa(pkcs8_rsa));
  EXPECT_TRUE(read_pkcs8_rsa(pkcs8_rsa));
  EXPECT_FALSE(read_pkcs8_rsa(pkcs1));
  EXPECT_FALSE(read_pkcs8_rsa(pkcs8_256));
  EXPECT_TRUE(read_sec1_ec(sec1_256, Curve::kP256));
  EXPECT_FALSE(read_sec1_ec(sec1_256, Curve::kP384));
  EXPECT_FALSE(read_sec1_ec(pkcs8_256, Curve::kP256));
  EXPECT_TRUE(read_pkcs8_ec(pkcs8_256, Curve::kP256));
  EXPECT_FALSE(read_pkcs8_ec(pkcs8_256, Curve::kP384));
  EXPECT_TRUE(read_pkcs8_ec(pkcs8_384, Curve::kP384));
  EXPECT_FALSE(read_pkcs8_ec(pkcs8_ed, Curve::kP256));
  EXPECT_TRUE(read_ed25519_pkcs8(pkcs8_ed));
  EXPECT_FALSE(read_ed25519_pkcs8(ByteView(pkcs8_ed).first(47)));
  Bytes longer = pkcs8_ed;
  longer.push_back(0);
  EXPECT_FALSE(read_ed25519_pkcs8(longer));
}

TEST(DerReaders, EcPublicPointIsUncompressedAndScalarFixedWidth) {
  auto pair = read_pkcs8_ec(der_of("pkcs8-ec-p384.pem"), Curve::kP384);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->public_point.size(), 97u);
  EXPECT_EQ(pair->public_point[0], 0x04);
  EXPECT_EQ(pair->scalar.size(), 48u);
  // A short scalar is widened on the left.
  auto small = ecdsa_key_pair(Curve::kP521, Bytes{7});
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->scalar.size(), 66u);
  EXPECT_EQ(small->scalar[65], 7);
  EXPECT_EQ(small->public_point.size(), 133u);
  EXPECT_FALSE(ecdsa_key_pair(Curve::kP256, Bytes(33, 1)));
}

TEST(DerReaders, MutatedAndTruncatedKeysNeverCrash) {
  std::mt19937 random(7);
  for (const char* name : {"pkcs1-rsa2048.pem", "pkcs8-rsa2048.pem", "sec1-ec-p256.pem", "sec1-ec-p384.pem",
                           "pkcs8-ec-p256.pem", "pkcs8-ed25519.pem", "pkcs8-ec-p521.pem"}) {
    const Bytes der = der_of(name);
    for (int round = 0; round < 300; ++round) {
      Bytes mutated = der;
      if (round % 3 == 0) {
        mutated.resize(random() % (der.size() + 1));
      } else {
        for (int flips = 0; flips < 1 + round % 4; ++flips) mutated[random() % mutated.size()] ^= 1u << (random() % 8);
      }
      (void)read_pkcs1_rsa(mutated);
      (void)read_pkcs8_rsa(mutated);
      (void)read_sec1_ec(mutated, Curve::kP256);
      (void)read_sec1_ec(mutated, Curve::kP384);
      (void)read_pkcs8_ec(mutated, Curve::kP256);
      (void)read_pkcs8_ec(mutated, Curve::kP384);
      (void)read_ed25519_pkcs8(mutated);
    }
  }
}

}  // namespace
}  // namespace tarnwick::keys
