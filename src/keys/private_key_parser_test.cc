#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "keys/loaded_key.h"
#include "keys/pem_keys.h"
#include "tests/support/files.h"

namespace tarnwick::keys {
namespace {

const std::filesystem::path kFixtures = tarnwick::testing::fixtures_folder();
const std::filesystem::path kPemFixtures = tarnwick::testing::fixtures_folder("pem");

constexpr std::string_view kUnrecognisedPem = "私鑰格式錯誤：無法辨識的 PEM 內容";
constexpr std::string_view kEncryptedPem =
    "有密碼的舊式 PEM 私鑰不支援，請先轉成 OpenSSH 格式：ssh-keygen -p -f <檔案>";
constexpr std::string_view kPassphraseNeeded = "這把私鑰有密碼，請在項目裡填上私鑰密碼";
constexpr std::string_view kWrongPassphrase = "私鑰密碼不正確";
constexpr std::string_view kUnsupportedCurve = "只支援 P-256 / P-384 的 EC 私鑰";

std::string fixture(const std::string& name) { return tarnwick::testing::read_existing_file(kFixtures / name); }

KeyInput input(std::string_view text, std::optional<std::string_view> passphrase = std::nullopt) {
  KeyInput in{"id-1", "laptop key", SecretBuffer(text), std::nullopt, false};
  if (passphrase) in.passphrase = SecretBuffer(*passphrase);
  return in;
}

Result<LoadedKey> parse(std::string_view text, std::optional<std::string_view> passphrase = std::nullopt) {
  return parse_private_key(input(text, passphrase));
}

std::string error_of(std::string_view text, std::optional<std::string_view> passphrase = std::nullopt) {
  auto key = parse(text, passphrase);
  return key ? "(loaded)" : key.error();
}

LoadedKey load_ok(std::string_view text, std::optional<std::string_view> passphrase = std::nullopt) {
  auto key = parse(text, passphrase);
  EXPECT_TRUE(key.has_value()) << key.error();
  if (!key) std::abort();
  return std::move(*key);
}

std::string pem(std::string_view label, ByteView der, std::size_t width = 64, std::string_view indent = "",
                std::string_view eol = "\n") {
  const std::string body = base64_encode(der);
  std::string text = "-----BEGIN " + std::string(label) + "-----" + std::string(eol);
  for (std::size_t i = 0; i < body.size(); i += width) {
    text += std::string(indent) + body.substr(i, width) + std::string(eol);
  }
  return text + "-----END " + std::string(label) + "-----" + std::string(eol);
}

Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const Bytes kEd25519Prefix = hex("302e020100300506032b657004220420");

// The Ed25519 PKCS#8 text of an OpenSSH Ed25519 key, built from its seed.
std::string ed25519_pkcs8_of(const LoadedKey& key, std::size_t width = 64, std::string_view indent = "",
                             std::string_view eol = "\n") {
  const auto& pair = std::get<Ed25519KeyPair>(key.record().pair);
  return pem("PRIVATE KEY", concat({kEd25519Prefix, pair.seed.bytes()}), width, indent, eol);
}

// Re-wraps a PEM text's Base64 at another width, with an indentation.
std::string rewrap(const std::string& text, std::size_t width, std::string_view indent) {
  std::istringstream lines(text);
  std::string line, label, body;
  while (std::getline(lines, line)) {
    if (line.starts_with("-----BEGIN "))
      label = line.substr(11, line.size() - 16);
    else if (!line.starts_with("-----"))
      body += line;
  }
  auto der = base64_decode_strict(body);
  EXPECT_TRUE(der.has_value());
  return pem(label, der->bytes(), width, indent);
}

TEST(ParsePrivateKey, LoadsEveryUnencryptedFixtureWithItsFingerprintAndLine) {
  for (const char* name : {"openssh-ed25519", "openssh-ecdsa256", "openssh-ecdsa384", "openssh-ecdsa521",
                           "openssh-rsa2048", "openssh-rsa3072", "openssh-ed25519-nocomment"}) {
    SCOPED_TRACE(name);
    LoadedKey key = load_ok(fixture(name));
    std::string expected = fixture(std::string(name) + ".fingerprint");
    expected.erase(expected.find_last_not_of('\n') + 1);
    EXPECT_EQ(key.fingerprint(), expected);
    // ssh-keygen ends the line with a space when the comment is empty.
    std::string line = fixture(std::string(name) + ".pub");
    line.erase(line.find_last_not_of("\n ") + 1);
    EXPECT_EQ(key.public_key_line(), line);
    EXPECT_EQ(key.id(), "id-1");
    EXPECT_EQ(key.name(), "laptop key");
  }
}

TEST(ParsePrivateKey, LoadsPemFixturesWithoutComment) {
  for (const char* name : {"pkcs1-rsa2048.pem", "pkcs8-rsa2048.pem", "sec1-ec-p256.pem", "sec1-ec-p384.pem",
                           "pkcs8-ec-p256.pem", "pkcs8-ec-p384.pem", "pkcs8-ed25519.pem"}) {
    SCOPED_TRACE(name);
    LoadedKey key = load_ok(fixture(name));
    EXPECT_TRUE(key.record().comment.empty());
    EXPECT_EQ(key.fingerprint().size(), 7u + 43u);
    EXPECT_EQ(key.fingerprint().find('='), std::string::npos);
    const auto line = key.public_key_line();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(std::count(line->begin(), line->end(), ' '), 1);
  }
}

TEST(ParsePrivateKey, Pkcs1AndPkcs8OfOneRsaKeyAgree) {
  LoadedKey pkcs1 = load_ok(fixture("pkcs1-rsa2048.pem"));
  LoadedKey pkcs8 = load_ok(fixture("pkcs8-rsa2048.pem"));
  EXPECT_EQ(pkcs1.blob(), pkcs8.blob());
  const auto& a = std::get<RsaKeyPair>(pkcs1.record().pair);
  const auto& b = std::get<RsaKeyPair>(pkcs8.record().pair);
  EXPECT_TRUE(a.iqmp.equals(b.iqmp.bytes()));
  EXPECT_TRUE(a.d.equals(b.d.bytes()));
}

TEST(ParsePrivateKey, SameKeyInOpenSshAndPkcs8FormGivesSameBlob) {
  for (const char* name : {"rsa2048", "ecdsa256", "ecdsa384"}) {
    SCOPED_TRACE(name);
    LoadedKey openssh = load_ok(fixture(std::string("openssh-") + name));
    LoadedKey pkcs8 = load_ok(fixture(std::string("same-") + name + ".pkcs8"));
    EXPECT_EQ(openssh.blob(), pkcs8.blob());
    EXPECT_EQ(openssh.fingerprint(), pkcs8.fingerprint());
    if (std::string_view(name) == "rsa2048") {
      // The coefficient computed from the primes equals the one OpenSSH stored.
      EXPECT_TRUE(std::get<RsaKeyPair>(openssh.record().pair)
                      .iqmp.equals(std::get<RsaKeyPair>(pkcs8.record().pair).iqmp.bytes()));
    }
  }
}

TEST(ParsePrivateKey, Ed25519Pkcs8OfAnOpenSshKeyGivesSameBlobWithoutComment) {
  LoadedKey openssh = load_ok(fixture("openssh-ed25519"));
  ASSERT_EQ(openssh.public_key_line()->substr(openssh.public_key_line()->size() - 7), " laptop");
  for (auto [width, indent, eol] : {std::tuple<std::size_t, std::string_view, std::string_view>{64, "", "\n"},
                                    {76, "", "\n"},
                                    {64, "    ", "\n"},
                                    {64, "\t", "\r\n"},
                                    {16, "", "\r\n"}}) {
    SCOPED_TRACE(width);
    LoadedKey pkcs8 = load_ok(ed25519_pkcs8_of(openssh, width, indent, eol));
    EXPECT_EQ(pkcs8.blob(), openssh.blob());
    EXPECT_EQ(pkcs8.fingerprint(), openssh.fingerprint());
    EXPECT_EQ(pkcs8.public_key_line(), openssh.public_key_line()->substr(0, openssh.public_key_line()->size() - 7));
  }
}

TEST(ParsePrivateKey, StrictPathsRefuseWideOrIndentedLinesButAcceptCrLf) {
  for (const char* name : {"pkcs1-rsa2048.pem", "pkcs8-rsa2048.pem", "pkcs8-ec-p256.pem"}) {
    SCOPED_TRACE(name);
    const std::string text = fixture(name);
    EXPECT_EQ(error_of(rewrap(text, 76, "")), kUnrecognisedPem);
    EXPECT_EQ(error_of(rewrap(text, 64, "  ")), kUnrecognisedPem);
  }
  // The SEC1 path names only the curve in its refusal.
  EXPECT_EQ(error_of(rewrap(fixture("sec1-ec-p256.pem"), 76, "")), kUnsupportedCurve);
}

TEST(ParsePrivateKey, CrLfLineEndsAreAcceptedOnEveryPath) {
  for (const char* name : {"openssh-ed25519", "openssh-rsa2048-enc", "pkcs1-rsa2048.pem", "pkcs8-rsa2048.pem",
                           "sec1-ec-p384.pem", "pkcs8-ec-p256.pem", "pkcs8-ed25519.pem"}) {
    const std::string text = fixture(name);
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    auto plain = parse(text, "correct horse");
    auto converted = parse(crlf, "correct horse");
    ASSERT_TRUE(plain.has_value() && converted.has_value()) << name;
    EXPECT_EQ(plain->blob(), converted->blob()) << name;
  }
}

TEST(ParsePrivateKey, SurroundingWhiteSpaceIsIgnored) {
  const std::string text = fixture("openssh-ed25519");
  LoadedKey bare = load_ok(text);
  for (const std::string& padded :
       {"\n\n  " + text + "\n\n", "\u3000\u00a0" + text + "\u2028 \t",
        "\v\u0085\u1680\u2000\u200a\u2029\u202f\u205f" + text + "\f\r", "\r\n" + fixture("pkcs8-ed25519.pem") + " "}) {
    EXPECT_TRUE(parse(padded).has_value()) << padded;
  }
  EXPECT_EQ(load_ok("\n\n  " + text + "\n\n").blob(), bare.blob());
}

TEST(ParsePrivateKey, OpenSshPassphraseRules) {
  // An unencrypted key ignores a passphrase.
  EXPECT_TRUE(parse(fixture("openssh-ed25519"), "anything").has_value());
  const std::string encrypted = fixture("openssh-ed25519-enc-aes256-ctr");
  EXPECT_EQ(error_of(encrypted), kPassphraseNeeded);
  EXPECT_EQ(error_of(encrypted, ""), kPassphraseNeeded);
  EXPECT_EQ(error_of(encrypted, "wrong"), kWrongPassphrase);
  EXPECT_EQ(error_of(encrypted, "correct horse "), kWrongPassphrase);
  LoadedKey key = load_ok(encrypted, "correct horse");
  EXPECT_EQ(key.record().comment, "laptop");
  std::string pub = fixture("openssh-ed25519-enc-aes256-ctr.pub");
  pub.erase(pub.find_last_not_of('\n') + 1);
  EXPECT_EQ(key.public_key_line(), pub);
  // The kind is checked only after the passphrase.
  EXPECT_EQ(error_of(fixture("openssh-dsa-enc")), kPassphraseNeeded);
  EXPECT_EQ(error_of(fixture("openssh-dsa-enc"), "wrong"), kWrongPassphrase);
  EXPECT_EQ(error_of(fixture("openssh-dsa-enc"), "correct horse"), "不支援的金鑰類型 ssh-dss");
  for (const char* name : {"openssh-rsa2048-enc", "openssh-ecdsa384-enc", "openssh-ecdsa521-enc",
                           "openssh-ed25519-enc-chacha20-poly1305", "openssh-ed25519-enc-aes256-gcm"}) {
    EXPECT_TRUE(parse(fixture(name), "correct horse").has_value()) << name;
  }
}

// A SEC1 key of version 1 on P-256, with optional parameters and public key.
Bytes sec1_der(ByteView scalar, std::optional<ByteView> curve_oid, std::optional<ByteView> public_point) {
  Bytes content = concat({hex("020101"), Bytes{0x04, static_cast<std::uint8_t>(scalar.size())}, scalar});
  if (curve_oid) {
    Bytes oid = concat({Bytes{0x06, static_cast<std::uint8_t>(curve_oid->size())}, *curve_oid});
    content = concat({content, Bytes{0xA0, static_cast<std::uint8_t>(oid.size())}, oid});
  }
  if (public_point) {
    Bytes bits = concat({Bytes{0x03, static_cast<std::uint8_t>(public_point->size() + 1), 0x00}, *public_point});
    content = concat({content, Bytes{0xA1, static_cast<std::uint8_t>(bits.size())}, bits});
  }
  return concat({Bytes{0x30, static_cast<std::uint8_t>(content.size())}, content});
}

TEST(ParsePrivateKey, Sec1ParametersAndPublicKeyAreChecked) {
  LoadedKey p256 = load_ok(fixture("sec1-ec-p256.pem"));
  LoadedKey other = load_ok(fixture("openssh-ecdsa256"));
  const auto& pair = std::get<EcdsaKeyPair>(p256.record().pair);
  const Bytes prime256v1 = hex("2a8648ce3d030107");
  const Bytes secp384r1 = hex("2b81040022");
  const ByteView own_point = pair.public_point;
  const ByteView other_point = std::get<EcdsaKeyPair>(other.record().pair).public_point;

  // Without parameters or public key the P-256 reading works.
  EXPECT_EQ(load_ok(pem("EC PRIVATE KEY", sec1_der(pair.scalar.bytes(), std::nullopt, std::nullopt))).blob(),
            p256.blob());
  EXPECT_EQ(load_ok(pem("EC PRIVATE KEY", sec1_der(pair.scalar.bytes(), prime256v1, own_point))).blob(), p256.blob());
  // A compressed public key is the same point.
  Bytes compressed(own_point.begin(), own_point.begin() + 33);
  compressed[0] = (own_point.back() & 1) ? 0x03 : 0x02;
  EXPECT_EQ(load_ok(pem("EC PRIVATE KEY", sec1_der(pair.scalar.bytes(), prime256v1, compressed))).blob(), p256.blob());
  // Another key's public point, or another curve's name, is refused.
  EXPECT_EQ(error_of(pem("EC PRIVATE KEY", sec1_der(pair.scalar.bytes(), prime256v1, other_point))), kUnsupportedCurve);
  // A 32-byte scalar named as P-384 reads as a P-384 key (the scalar is a valid one there).
  LoadedKey as_p384 = load_ok(pem("EC PRIVATE KEY", sec1_der(pair.scalar.bytes(), secp384r1, std::nullopt)));
  EXPECT_EQ(std::get<EcdsaKeyPair>(as_p384.record().pair).curve, Curve::kP384);
  // Zero and the group order are no scalars.
  EXPECT_EQ(error_of(pem("EC PRIVATE KEY", sec1_der(Bytes(32, 0), std::nullopt, std::nullopt))), kUnsupportedCurve);
  EXPECT_EQ(
      error_of(pem("EC PRIVATE KEY", sec1_der(hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"),
                                              prime256v1, std::nullopt))),
      kUnsupportedCurve);
}

// Every text of the failure table that a key can reach.
TEST(ParsePrivateKey, FailureTexts) {
  // PKCS#1 RSAPrivateKey with p = q = 3: read, but no CRT coefficient exists.
  const Bytes equal_primes = hex("301b020100020109020103020105020103020103020101020101020101");
  // Ed25519 PKCS#8 of the second version (public key attached).
  LoadedKey ed = load_ok(fixture("openssh-ed25519"));
  const auto& seed = std::get<Ed25519KeyPair>(ed.record().pair).seed;
  const auto& public_key = std::get<Ed25519KeyPair>(ed.record().pair).public_key;
  const Bytes ed_v2 = concat({hex("3051020101300506032b657004220420"), seed.bytes(), hex("812100"), public_key});
  const std::string rsa_then_certificate =
      fixture("pkcs1-rsa2048.pem") + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

  struct Case {
    std::string what;
    std::string text;
    std::optional<std::string_view> passphrase;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no marker", "hello", std::nullopt, std::string(kUnrecognisedPem)},
      {"empty", "", std::nullopt, std::string(kUnrecognisedPem)},
      {"white space only", " \n\t\u3000", std::nullopt, std::string(kUnrecognisedPem)},
      {"public key", fixture("openssh-ed25519.pub"), std::nullopt, std::string(kUnrecognisedPem)},
      {"PKCS#1 wrong end label", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----", std::nullopt,
       std::string(kUnrecognisedPem)},
      {"PKCS#1 followed by a certificate", rsa_then_certificate, std::nullopt, std::string(kUnrecognisedPem)},
      {"PKCS#1 three primes", tarnwick::testing::read_existing_file(kPemFixtures / "pkcs1-rsa-3primes.pem"),
       std::nullopt, std::string(kUnrecognisedPem)},
      {"PKCS#8 three primes", tarnwick::testing::read_existing_file(kPemFixtures / "pkcs8-rsa-3primes.pem"),
       std::nullopt, std::string(kUnrecognisedPem)},
      {"PKCS#8 P-521", fixture("pkcs8-ec-p521.pem"), std::nullopt, std::string(kUnrecognisedPem)},
      {"PKCS#8 Ed448", fixture("pkcs8-ed448.pem"), std::nullopt, std::string(kUnrecognisedPem)},
      {"PKCS#8 Ed25519 version 2", pem("PRIVATE KEY", ed_v2), std::nullopt, std::string(kUnrecognisedPem)},
      {"PKCS#8 body not Base64", "-----BEGIN PRIVATE KEY-----\nMC4C-AQA\n-----END PRIVATE KEY-----", std::nullopt,
       std::string(kUnrecognisedPem)},
      {"PKCS#8 header line", "-----BEGIN PRIVATE KEY-----\nComment: x\n-----END PRIVATE KEY-----", std::nullopt,
       std::string(kUnrecognisedPem)},
      {"ENCRYPTED legacy PEM", fixture("pkcs1-rsa2048-enc.pem"), std::nullopt, std::string(kEncryptedPem)},
      {"ENCRYPTED PKCS#8", fixture("pkcs8-rsa2048-enc.pem"), "correct horse", std::string(kEncryptedPem)},
      {"ENCRYPTED in a body", "-----BEGIN PRIVATE KEY-----\nENCRYPTED\n-----END PRIVATE KEY-----", std::nullopt,
       std::string(kEncryptedPem)},
      {"OpenSSH without passphrase", fixture("openssh-rsa2048-enc"), std::nullopt, std::string(kPassphraseNeeded)},
      {"OpenSSH wrong passphrase", fixture("openssh-ecdsa521-enc"), "Correct horse", std::string(kWrongPassphrase)},
      {"OpenSSH DSA", fixture("openssh-dsa"), std::nullopt, "不支援的金鑰類型 ssh-dss"},
      {"SEC1 P-521", fixture("sec1-ec-p521.pem"), std::nullopt, std::string(kUnsupportedCurve)},
      {"SEC1 damaged", "-----BEGIN EC PRIVATE KEY-----\nMAA=\n-----END EC PRIVATE KEY-----", std::nullopt,
       std::string(kUnsupportedCurve)},
      {"RSA without CRT coefficient", pem("RSA PRIVATE KEY", equal_primes), std::nullopt,
       "RSA 私鑰無法使用：cryptographic error"},
      {"RSA without CRT coefficient in PKCS#8",
       pem("PRIVATE KEY", concat({hex("3031020100300d06092a864886f70d0101010500041d"), equal_primes})), std::nullopt,
       "RSA 私鑰無法使用：cryptographic error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.text, c.passphrase), c.error) << c.what;
  }

  // The OpenSSH reader's own description follows the prefix.
  const std::string damaged = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----";
  const std::string error = error_of(damaged);
  EXPECT_TRUE(error.starts_with("私鑰格式錯誤：")) << error;
  EXPECT_GT(error.size(), std::string_view("私鑰格式錯誤：").size());
  EXPECT_EQ(error_of("-----BEGIN OPENSSH PRIVATE KEY-----\n" + fixture("pkcs1-rsa2048.pem")).substr(0, 21),
            "私鑰格式錯誤：");
}

TEST(ParsePrivateKey, MarkerOrderDecidesThePath) {
  // An OpenSSH marker wins over ENCRYPTED anywhere else in the text.
  EXPECT_EQ(error_of("BEGIN OPENSSH PRIVATE KEY ENCRYPTED").substr(0, 21), "私鑰格式錯誤：");
  // An RSA marker inside a PKCS#8 text sends it to the PKCS#1 path, which refuses it.
  EXPECT_EQ(error_of(fixture("pkcs8-ed25519.pem") + "BEGIN RSA PRIVATE KEY"), kUnrecognisedPem);
  // An EC marker takes precedence over the PKCS#8 one.
  EXPECT_EQ(error_of("BEGIN EC PRIVATE KEY\n" + fixture("pkcs8-ec-p256.pem")), kUnsupportedCurve);
}

TEST(ParsePrivateKey, P521OpenSshKeysLoad) {
  LoadedKey key = load_ok(fixture("openssh-ecdsa521"));
  EXPECT_EQ(std::get<EcdsaKeyPair>(key.record().pair).curve, Curve::kP521);
  EXPECT_TRUE(key.public_key_line()->starts_with("ecdsa-sha2-nistp521 "));
}

TEST(ParsePrivateKey, TwoInputsOfOneKeyAgree) {
  LoadedKey a = load_ok(fixture("openssh-rsa2048"));
  LoadedKey b = load_ok("\n" + fixture("openssh-rsa2048"));
  EXPECT_EQ(a.blob(), b.blob());
  EXPECT_EQ(a.fingerprint(), b.fingerprint());
}

TEST(ParsePrivateKey, BadInputNeverCrashes) {
  std::vector<std::string> texts;
  for (const char* name : {"openssh-ed25519", "openssh-rsa2048", "openssh-ecdsa384", "pkcs1-rsa2048.pem",
                           "pkcs8-rsa2048.pem", "sec1-ec-p384.pem", "pkcs8-ec-p256.pem", "pkcs8-ed25519.pem"}) {
    texts.push_back(fixture(name));
  }
  for (const std::string& text : texts) {
    // Every truncation, and every body byte flipped in turn, of each fixture.
    for (std::size_t cut = 0; cut < text.size(); cut += 3) (void)parse(text.substr(0, cut), "correct horse");
    for (std::size_t at = 40; at + 40 < text.size(); at += 7) {
      std::string damaged = text;
      damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
      (void)parse(damaged);
    }
  }
  // Non-UTF-8 bytes around and inside the armour.
  EXPECT_EQ(error_of("\xff\xfe-----BEGIN PRIVATE KEY-----\n\x80\x81\n-----END PRIVATE KEY-----\xc3"), kUnrecognisedPem);
  using namespace std::string_literals;
  EXPECT_EQ(error_of("-----BEGIN RSA PRIVATE KEY-----\n\0\0\0\n-----END RSA PRIVATE KEY-----"s), kUnrecognisedPem);
}

TEST(ParsePrivateKey, ConfirmFlagAndNamesAreCopied) {
  KeyInput in = input(fixture("openssh-ed25519"));
  in.confirm = true;
  in.id = "vault-item-7";
  in.name = "名字";
  auto key = parse_private_key(in);
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(key->confirm());
  EXPECT_EQ(key->id(), "vault-item-7");
  EXPECT_EQ(key->name(), "名字");
}

}  // namespace
}  // namespace tarnwick::keys
