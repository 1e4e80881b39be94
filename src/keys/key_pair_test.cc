#include "keys/key_pair.h"

#include <gtest/gtest.h>

namespace tarnwick::keys {
namespace {

Bytes wire(std::initializer_list<std::string_view> strings) {
  Bytes out;
  WireWriter<Bytes> w(out);
  for (std::string_view s : strings) w.string(s);
  return out;
}

TEST(KeyPair, RsaBlobHoldsExponentThenModulusAsCanonicalMpints) {
  RsaKeyPair rsa;
  rsa.e = SecretBuffer(ByteView(Bytes{0x00, 0x01, 0x00, 0x01}));  // a redundant zero
  rsa.n = SecretBuffer(ByteView(Bytes{0x00, 0x80, 0x01}));        // the zero the sign bit needs
  const Bytes blob = public_key_blob(KeyPair(std::move(rsa)));
  EXPECT_EQ(blob, wire({"ssh-rsa", std::string_view("\x01\x00\x01", 3), std::string_view("\x00\x80\x01", 3)}));
}

TEST(KeyPair, EcdsaBlobNamesItsCurveTwice) {
  const struct {
    Curve curve;
    std::string_view algorithm, curve_name;
  } cases[] = {{Curve::kP256, "ecdsa-sha2-nistp256", "nistp256"},
               {Curve::kP384, "ecdsa-sha2-nistp384", "nistp384"},
               {Curve::kP521, "ecdsa-sha2-nistp521", "nistp521"}};
  for (const auto& c : cases) {
    const KeyPair pair = EcdsaKeyPair{c.curve, Bytes{4, 1, 2}, SecretBuffer(1)};
    EXPECT_EQ(ssh_algorithm_name(pair), c.algorithm);
    EXPECT_EQ(public_key_blob(pair), wire({c.algorithm, c.curve_name, std::string_view("\x04\x01\x02", 3)}));
  }
}

TEST(KeyPair, FingerprintIsUnpaddedBase64OfSha256) {
  // SHA-256 of nothing.
  EXPECT_EQ(fingerprint({}), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
}

TEST(KeyPair, PublicKeyLineAddsTheCommentOnlyWhenThereIsOne) {
  const Bytes blob = wire({"ssh-ed25519", "k"});
  EXPECT_EQ(public_key_line(blob, ""), "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAAWs=");
  EXPECT_EQ(public_key_line(blob, "my laptop"), "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAAWs= my laptop");
}

TEST(KeyPair, PublicKeyLineNeedsAReadableAlgorithmName) {
  EXPECT_EQ(public_key_line({}, "c"), std::nullopt);
  EXPECT_EQ(public_key_line(Bytes{0, 0, 0}, "c"), std::nullopt);
  EXPECT_EQ(public_key_line(Bytes{0, 0, 0, 9, 's', 's', 'h'}, "c"), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::keys
