#include "keys/openssh_key.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "keys/loaded_key.h"
#include "tests/support/openssh_container.h"
#include "tests/support/files.h"

namespace tarnwick::keys {
namespace {

using tarnwick::testing::Container;

using tarnwick::testing::read_file;

const std::filesystem::path kFixtures = tarnwick::testing::fixtures_folder();
constexpr std::string_view kPassphrase = "correct horse";

// The parser hands over the text with its outer white space removed.
std::string fixture_text(const std::string& name) {
  return std::string(trim_unicode_whitespace(read_file(kFixtures / name)));
}

std::vector<std::string> openssh_fixtures() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kFixtures)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("openssh-") && entry.path().extension().empty()) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

OpenSshPrivateKey read_ok(std::string_view text) {
  auto key = read_openssh_private_key(text);
  EXPECT_TRUE(key.has_value()) << key.error();
  return key ? std::move(*key) : OpenSshPrivateKey{};
}

std::string read_error(std::string_view text) {
  auto key = read_openssh_private_key(text);
  return key ? "(read)" : key.error();
}

std::string open_error(const OpenSshPrivateKey& key, std::string_view passphrase) {
  auto opened = key.open(as_bytes(passphrase));
  return opened ? "(opened)" : opened.error().description;
}

// Equal by value, as OpenSSL big numbers.
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
Bn bn(ByteView bytes) { return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)); }

void expect_rsa_consistent(const RsaKeyPair& rsa) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  Bn product(BN_new());
  ASSERT_EQ(BN_mul(product.get(), bn(rsa.p.bytes()).get(), bn(rsa.q.bytes()).get(), ctx.get()), 1);
  EXPECT_EQ(BN_cmp(product.get(), bn(rsa.n.bytes()).get()), 0) << "p * q != n";
  // iqmp * q = 1 mod p
  Bn check(BN_new());
  ASSERT_EQ(
      BN_mod_mul(check.get(), bn(rsa.iqmp.bytes()).get(), bn(rsa.q.bytes()).get(), bn(rsa.p.bytes()).get(), ctx.get()),
      1);
  EXPECT_TRUE(BN_is_one(check.get())) << "iqmp is not q^-1 mod p";
}

void expect_ecdsa_consistent(const EcdsaKeyPair& ecdsa) {
  const int nid = ecdsa.curve == Curve::kP256   ? NID_X9_62_prime256v1
                  : ecdsa.curve == Curve::kP384 ? NID_secp384r1
                                                : NID_secp521r1;
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(nid), EC_GROUP_free);
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()), EC_POINT_free);
  ASSERT_EQ(EC_POINT_mul(group.get(), point.get(), bn(ecdsa.scalar.bytes()).get(), nullptr, nullptr, nullptr), 1);
  Bytes encoded(ecdsa.public_point.size());
  EXPECT_EQ(EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(),
                               nullptr),
            encoded.size());
  EXPECT_EQ(encoded, ecdsa.public_point) << "scalar does not give the public point";
  EXPECT_EQ(ecdsa.scalar.size(), (ecdsa.public_point.size() - 1) / 2);
}

TEST(OpenSshKey, EveryFixtureReadsAndOpensToTheKeyOfItsPublicFile) {
  const auto names = openssh_fixtures();
  ASSERT_GE(names.size(), 20u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const OpenSshPrivateKey key = read_ok(fixture_text(name));
    const bool encrypted = name.find("-enc") != std::string::npos;
    EXPECT_EQ(key.is_encrypted(), encrypted);

    // "<algorithm> <base64> [comment]"
    const std::string pub_line = std::string(trim_unicode_whitespace(read_file(kFixtures / (name + ".pub"))));
    std::istringstream fields(pub_line);
    std::string algorithm, blob_base64;
    fields >> algorithm >> blob_base64;
    const auto stored_blob = base64_decode_strict(blob_base64);
    ASSERT_TRUE(stored_blob);
    EXPECT_TRUE(stored_blob->equals(key.public_blob()));
    const std::string comment = name.find("nocomment") != std::string::npos ? "" : "laptop";
    EXPECT_EQ(key.comment_if_readable(), encrypted ? "" : comment);

    auto opened = key.open(as_bytes(encrypted ? kPassphrase : ""));
    ASSERT_TRUE(opened.has_value()) << opened.error().description;
    if (name.find("-dsa") != std::string::npos) {
      ASSERT_TRUE(std::holds_alternative<UnsupportedKeyKind>(*opened));
      EXPECT_EQ(std::get<UnsupportedKeyKind>(*opened).algorithm, "ssh-dss");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<PrivateKeyRecord>(*opened));
    const auto& record = std::get<PrivateKeyRecord>(*opened);
    EXPECT_EQ(record.comment, comment);
    EXPECT_EQ(ssh_algorithm_name(record.pair), algorithm);
    const Bytes blob = public_key_blob(record.pair);
    EXPECT_EQ(blob, key.public_blob());
    EXPECT_EQ(public_key_line(blob, record.comment), pub_line);
    if (std::filesystem::exists(kFixtures / (name + ".fingerprint"))) {
      EXPECT_EQ(fingerprint(blob), fixture_text(name + ".fingerprint"));
    }
    if (const auto* rsa = std::get_if<RsaKeyPair>(&record.pair)) expect_rsa_consistent(*rsa);
    if (const auto* ecdsa = std::get_if<EcdsaKeyPair>(&record.pair)) expect_ecdsa_consistent(*ecdsa);
  }
}

TEST(OpenSshKey, EncryptedFixturesRefuseEveryOtherPassphrase) {
  for (const std::string& name : openssh_fixtures()) {
    if (name.find("-enc") == std::string::npos) continue;
    SCOPED_TRACE(name);
    const OpenSshPrivateKey key = read_ok(fixture_text(name));
    for (std::string_view wrong : {"correct horse ", "Correct horse", "correct hors", "", " correct horse"}) {
      EXPECT_NE(open_error(key, wrong), "(opened)") << "'" << wrong << "'";
    }
  }
}

TEST(OpenSshKey, UnencryptedKeyIgnoresThePassphrase) {
  const OpenSshPrivateKey key = read_ok(fixture_text("openssh-ed25519"));
  EXPECT_EQ(open_error(key, "anything"), "(opened)");
}

TEST(OpenSshKey, EveryCipherOfTheFixturesIsTheOneItNames) {
  for (std::string cipher : {"aes128-cbc", "aes192-cbc", "aes256-cbc", "aes128-ctr", "aes192-ctr", "aes256-ctr",
                             "aes128-gcm", "aes256-gcm", "chacha20-poly1305"}) {
    const OpenSshPrivateKey key = read_ok(fixture_text("openssh-ed25519-enc-" + cipher));
    EXPECT_TRUE(key.cipher() == cipher || key.cipher() == cipher + "@openssh.com") << key.cipher();
  }
}

// --- Armour -------------------------------------------------------------

std::string rewrap(std::string_view text, std::size_t width, std::string_view line_end = "\n") {
  std::string body;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("-----")) body += line;
  }
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----";
  out += line_end;
  for (std::size_t i = 0; i < body.size(); i += width) {
    out += body.substr(i, width);
    out += line_end;
  }
  out += "-----END OPENSSH PRIVATE KEY-----";
  return out;
}

std::string replace(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(OpenSshKey, ArmourFaultsGiveTheirDescriptions) {
  const std::string good = fixture_text("openssh-ed25519");
  ASSERT_EQ(rewrap(good, 70), good);
  const std::string first_body_line = good.substr(good.find('\n') + 1, 70);
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"71-character lines", rewrap(good, 71), "PEM Base64 error: invalid Base64 encoding"},
      {"64-character lines", rewrap(good, 64), "PEM Base64 error: invalid Base64 encoding"},
      {"header line", replace(good, "KEY-----\n", "KEY-----\nComment: laptop\n"), "PEM headers disallowed by RFC7468"},
      {"wrong label", replace(replace(good, "BEGIN OPENSSH", "BEGIN RSA"), "END OPENSSH", "END RSA"),
       "unexpected PEM type label: expecting \"OPENSSH PRIVATE KEY\""},
      {"no begin line", good.substr(good.find('\n') + 1), "PEM error in pre-encapsulation boundary"},
      {"text before the begin line", "key\n" + good, "PEM error in pre-encapsulation boundary"},
      {"four-hyphen begin line", replace(good, "KEY-----\n", "KEY----\n"), "PEM error in pre-encapsulation boundary"},
      {"no end line", good.substr(0, good.rfind('\n')), "PEM error in post-encapsulation boundary"},
      {"end line of another label", replace(good, "END OPENSSH", "END RSA"),
       "PEM error in post-encapsulation boundary"},
      {"text after the end line", good + "\nmore", "PEM error in post-encapsulation boundary"},
      {"second block", good + "\n" + good, "PEM error in post-encapsulation boundary"},
      {"blank line in the body", replace(good, first_body_line + "\n", first_body_line + "\n\n"),
       "PEM Base64 error: invalid Base64 encoding"},
      {"character outside the alphabet", replace(good, first_body_line, "*" + first_body_line.substr(1)),
       "PEM Base64 error: invalid Base64 encoding"},
      {"URL-safe alphabet", replace(good, first_body_line, "-" + first_body_line.substr(1)),
       "PEM Base64 error: invalid Base64 encoding"},
      {"non-ASCII character", replace(good, first_body_line, "\xc3\xa9" + first_body_line.substr(2)),
       "PEM character encoding error"},
      {"length not a multiple of 4", replace(good, "=\n-----END", "\n-----END"),
       "PEM Base64 error: invalid Base64 length"},
      {"empty text", "", "PEM error in pre-encapsulation boundary"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.name;
}

TEST(OpenSshKey, CarriageReturnLineEndsAreAccepted) {
  const OpenSshPrivateKey key = read_ok(rewrap(fixture_text("openssh-rsa2048"), 70, "\r\n"));
  EXPECT_EQ(key.comment_if_readable(), "laptop");
}

// --- Container ------------------------------------------------------------

Container container_of(const std::string& fixture) { return Container::of(fixture_text(fixture)); }

TEST(OpenSshKey, ContainerRoundTripsThroughTheTestHelper) {
  EXPECT_EQ(container_of("openssh-ed25519").text(), fixture_text("openssh-ed25519"));
}

TEST(OpenSshKey, EveryTruncationIsRefusedWithoutCrashing) {
  for (const std::string fixture : {"openssh-ed25519", "openssh-ed25519-enc-aes256-gcm"}) {
    const Bytes whole = container_of(fixture).bytes();
    for (std::size_t size = 0; size < whole.size(); ++size) {
      const std::string error = read_error(Container::armour(ByteView(whole).first(size)));
      EXPECT_TRUE(error == "length invalid" || error == "format encoding error") << size << ": " << error;
    }
  }
}

TEST(OpenSshKey, ContainerFaultsGiveTheirDescriptions) {
  struct Case {
    std::string name;
    std::function<void(Container&)> change;
    std::string error;
  };
  auto set_length = [](Bytes& field, std::uint32_t length) {
    Bytes with_length;
    WireWriter<Bytes>(with_length).u32(length);
    field.insert(field.begin(), with_length.begin(), with_length.end());
  };
  const std::vector<Case> cases = {
      {"magic", [](Container& c) { c.magic[7] = 'V'; }, "format encoding error"},
      {"no keys", [](Container& c) { c.key_count = 0; }, "length invalid"},
      {"two keys", [](Container& c) { c.key_count = 2; }, "length invalid"},
      {"absurd key count", [](Container& c) { c.key_count = 0xffffffff; }, "length invalid"},
      // The public blob's length runs past the end: its bytes become a
      // length field that claims 4 GiB.
      {"public key length past the end",
       [&](Container& c) {
         c.public_blob.clear();
         set_length(c.public_blob, 0xfffffff0);
         c.private_section.clear();
       },
       "length invalid"},
      {"trailing data",
       [](Container& c) {
         c.after = {1, 2, 3};
       },
       "unexpected trailing data at end of message (3 bytes)"},
      {"misaligned private section", [](Container& c) { c.private_section.pop_back(); }, "length invalid"},
      {"empty private section", [](Container& c) { c.private_section.clear(); }, "length invalid"},
      {"unknown kdf",
       [](Container& c) {
         c.cipher = "aes256-ctr";
         c.kdf = "scrypt";
       },
       "unsupported algorithm: scrypt"},
      {"cipher without kdf", [](Container& c) { c.cipher = "aes256-ctr"; }, "format encoding error"},
      {"kdf options without kdf",
       [](Container& c) {
         c.kdf_options = {0, 0, 0, 0};
       },
       "format encoding error"},
      {"kdf without cipher",
       [](Container& c) {
         c.kdf = "bcrypt";
         c.kdf_options = {0, 0, 0, 1, 'x', 0, 0, 0, 16};
       },
       "format encoding error"},
      {"unknown key type",
       [](Container& c) {
         c.public_blob.clear();
         WireWriter<Bytes>(c.public_blob).string("ssh-ed448");
       },
       "unknown algorithm"},
      {"public blob without a type",
       [](Container& c) {
         c.public_blob = {0, 0, 0};
       },
       "length invalid"},
  };
  for (const Case& c : cases) {
    Container container = container_of("openssh-ed25519");
    c.change(container);
    EXPECT_EQ(read_error(container.text()), c.error) << c.name;
  }
}

TEST(OpenSshKey, EncryptedContainerFaultsGiveTheirDescriptions) {
  Container gcm = container_of("openssh-ed25519-enc-aes256-gcm");
  ASSERT_EQ(gcm.after.size(), 16u);
  Container no_tag = gcm;
  no_tag.after.pop_back();
  EXPECT_EQ(read_error(no_tag.text()), "length invalid");
  Container extra = gcm;
  extra.after.push_back(0);
  EXPECT_EQ(read_error(extra.text()), "unexpected trailing data at end of message (1 bytes)");

  Container ctr = container_of("openssh-ed25519-enc-aes256-ctr");
  Container options = ctr;
  options.kdf_options.push_back(0);
  EXPECT_EQ(read_error(options.text()), "unexpected trailing data at end of message (1 bytes)");
  options.kdf_options.resize(6);
  EXPECT_EQ(read_error(options.text()), "length invalid");
}

TEST(OpenSshKey, DamagedCiphertextOrTagFailsToOpen) {
  for (const std::string fixture :
       {"openssh-ed25519-enc-aes256-gcm", "openssh-ed25519-enc-aes128-gcm", "openssh-ed25519-enc-chacha20-poly1305",
        "openssh-ed25519-enc-aes256-ctr", "openssh-ed25519-enc-aes128-cbc"}) {
    SCOPED_TRACE(fixture);
    const Container good = container_of(fixture);
    ASSERT_EQ(open_error(read_ok(good.text()), kPassphrase), "(opened)");
    Container damaged = good;
    damaged.private_section[2] ^= 1;  // a check number
    EXPECT_EQ(open_error(read_ok(damaged.text()), kPassphrase), "cryptographic error");
    if (!good.after.empty()) {
      Container bad_tag = good;
      bad_tag.after[15] ^= 0x80;
      EXPECT_EQ(open_error(read_ok(bad_tag.text()), kPassphrase), "cryptographic error");
      Container late = good;
      late.private_section.back() ^= 1;  // the padding, guarded by the tag alone
      EXPECT_EQ(open_error(read_ok(late.text()), kPassphrase), "cryptographic error");
    }
  }
}

TEST(OpenSshKey, UnknownCipherIsRefusedWhenOpened) {
  Container container = container_of("openssh-ed25519-enc-aes256-ctr");
  container.cipher = "3des-cbc";
  const OpenSshPrivateKey key = read_ok(container.text());
  EXPECT_TRUE(key.is_encrypted());
  EXPECT_EQ(open_error(key, kPassphrase), "unsupported algorithm: 3des-cbc");
}

TEST(OpenSshKey, ZeroRoundsOrEmptySaltFailToOpen) {
  Container container = container_of("openssh-ed25519-enc-aes256-ctr");
  container.kdf_options = {0, 0, 0, 4, 's', 'a', 'l', 't', 0, 0, 0, 0};
  EXPECT_EQ(open_error(read_ok(container.text()), kPassphrase), "cryptographic error");
  container.kdf_options = {0, 0, 0, 0, 0, 0, 0, 16};
  EXPECT_EQ(open_error(read_ok(container.text()), kPassphrase), "cryptographic error");
}

// --- Private section ----------------------------------------------------------

TEST(OpenSshKey, PrivateSectionFaultsGiveTheirDescriptions) {
  const Container good = container_of("openssh-ed25519");
  const Bytes other_public = container_of("openssh-ed25519-nocomment").public_blob;
  auto find = [](const Bytes& bytes, std::string_view text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) - bytes.begin();
  };
  struct Case {
    std::string name;
    std::function<void(Container&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"check numbers differ", [](Container& c) { c.private_section[7] ^= 1; }, "cryptographic error"},
      {"padding", [](Container& c) { c.private_section.back() ^= 1; }, "format encoding error"},
      {"another key's public blob", [&](Container& c) { c.public_blob = other_public; }, "public key is incorrect"},
      {"comment not UTF-8", [&](Container& c) { c.private_section[find(c.private_section, "laptop")] = 0xff; },
       "character encoding invalid"},
      {"private half of another public key",
       [&](Container& c) {
         // The copy of the public key inside the 64-byte private key.
         const auto at = find(c.private_section, "laptop") - 4 - 32;
         c.private_section[at] ^= 1;
       },
       "public key is incorrect"},
      {"unknown key type inside",
       [&](Container& c) { c.private_section[find(c.private_section, "ssh-ed25519") + 4] = 'X'; }, "unknown algorithm"},
  };
  for (const Case& c : cases) {
    Container container = good;
    c.change(container);
    const OpenSshPrivateKey key = read_ok(container.text());
    EXPECT_EQ(open_error(key, ""), c.error) << c.name;
    EXPECT_EQ(key.comment_if_readable(), "") << c.name;
  }
}

TEST(OpenSshKey, SeedThatDoesNotGiveThePublicKeyIsRefused) {
  Container container = container_of("openssh-ed25519");
  // The seed is the first half of the 64-byte private key, right after the
  // 4-byte length that follows the 32-byte public key.
  const std::string_view type = "ssh-ed25519";
  const auto at =
      std::search(container.private_section.begin(), container.private_section.end(), type.begin(), type.end()) -
      container.private_section.begin() + type.size() + 4 + 32 + 4;
  container.private_section[at] ^= 1;
  EXPECT_EQ(open_error(read_ok(container.text()), ""), "public key is incorrect");
}

// A security-key container, made by hand since making one needs the token.
std::string security_key_container() {
  const Bytes public_key(32, 7);
  Container c;
  c.magic = Bytes{'o', 'p', 'e', 'n', 's', 's', 'h', '-', 'k', 'e', 'y', '-', 'v', '1', 0};
  c.cipher = "none";
  c.kdf = "none";
  c.key_count = 1;
  WireWriter<Bytes> pub(c.public_blob);
  pub.string("sk-ssh-ed25519@openssh.com");
  pub.string(public_key);
  pub.string("ssh:");
  WireWriter<Bytes> priv(c.private_section);
  priv.u32(0x01020304);
  priv.u32(0x01020304);
  priv.string("sk-ssh-ed25519@openssh.com");
  priv.string(public_key);
  priv.string("ssh:");
  priv.u8(1);
  priv.string("handle");
  priv.string("");
  priv.string("token");
  for (std::uint8_t pad = 1; c.private_section.size() % 8 != 0; ++pad) priv.u8(pad);
  return c.text();
}

TEST(OpenSshKey, UnusedKindsAreAnsweredWithTheirAlgorithm) {
  struct Case {
    std::string text;
    std::string algorithm;
    std::string comment;
  };
  const Case cases[] = {
      {fixture_text("openssh-dsa"), "ssh-dss", "laptop"},
      {fixture_text("openssh-dsa-nocomment"), "ssh-dss", ""},
      {security_key_container(), "sk-ssh-ed25519@openssh.com", "token"},
  };
  for (const Case& c : cases) {
    const OpenSshPrivateKey key = read_ok(c.text);
    EXPECT_EQ(key.comment_if_readable(), c.comment);
    auto opened = key.open({});
    ASSERT_TRUE(opened.has_value()) << opened.error().description;
    ASSERT_TRUE(std::holds_alternative<UnsupportedKeyKind>(*opened));
    EXPECT_EQ(std::get<UnsupportedKeyKind>(*opened).algorithm, c.algorithm);
  }
  const OpenSshPrivateKey dsa = read_ok(fixture_text("openssh-dsa-enc"));
  EXPECT_EQ(open_error(dsa, "wrong"), "cryptographic error");
}

// --- Hostile keys ---------------------------------------------------------
// A shared vault lets another member put any key text in front of the parser,
// at every unlock. What the parser answers the user is checked too.

std::string parser_error(const std::string& text, std::optional<std::string_view> passphrase) {
  KeyInput input{"id", "name", SecretBuffer(text), std::nullopt, false};
  if (passphrase) input.passphrase = SecretBuffer(*passphrase);
  auto key = parse_private_key(input);
  return key ? "(loaded)" : key.error();
}

// The round count is the file's to choose: any count reads (so the key can
// be listed and told encrypted), and opening refuses too many before any
// derivation, with or without a passphrase.
TEST(OpenSshKey, BcryptRoundsAboveTheLimitReadButAreRefusedBeforeAnyDerivation) {
  // A real ssh-keygen key with its rounds field changed.
  Container container = container_of("openssh-ed25519-enc-aes256-ctr");
  const Bytes public_blob = container.public_blob;
  for (std::uint32_t rounds : {1u, 16u, kMaxBcryptRounds}) {
    container.set_rounds(rounds);
    EXPECT_TRUE(read_ok(container.text()).check_bcrypt_rounds().has_value()) << rounds;
  }
  struct Case {
    std::uint32_t rounds;
    std::string description;
  };
  const Case refused[] = {
      {kMaxBcryptRounds + 1, "too many bcrypt rounds: 1025 (at most 1024)"},
      // About 200 days of derivation at every unlock, were it started.
      {0xFFFFFFFF, "too many bcrypt rounds: 4294967295 (at most 1024)"},
  };
  for (const Case& c : refused) {
    container.set_rounds(c.rounds);
    const OpenSshPrivateKey key = read_ok(container.text());
    EXPECT_TRUE(key.is_encrypted());
    EXPECT_EQ(key.public_blob(), public_blob);
    EXPECT_EQ(key.check_bcrypt_rounds().error(), c.description);
    EXPECT_EQ(open_error(key, kPassphrase), c.description);
    const std::string format_fault = "私鑰格式錯誤：" + c.description;
    EXPECT_EQ(parser_error(container.text(), kPassphrase), format_fault);
    EXPECT_EQ(parser_error(container.text(), std::nullopt), format_fault);
  }
}

TEST(OpenSshKey, DamagedClearTextPublicKeyIsAFormatFaultEvenWithTheRightPassphrase) {
  struct Case {
    std::string name;
    std::string fixture;
    std::function<void(Container&)> damage;
    std::string description;
  };
  // The blob: string "ecdsa-sha2-nistp384", string "nistp384", string point.
  constexpr std::size_t kCurveName = 4 + 19 + 4;
  constexpr std::size_t kPoint = kCurveName + 8 + 4;
  const std::vector<Case> cases = {
      {"point off the curve", "openssh-ecdsa384-enc", [&](Container& c) { c.public_blob[kPoint + 20] ^= 1; },
       "public key is incorrect"},
      {"compressed point", "openssh-ecdsa384-enc", [&](Container& c) { c.public_blob[kPoint] = 0x02; },
       "public key is incorrect"},
      {"curve name of another curve", "openssh-ecdsa384-enc",
       [&](Container& c) { c.public_blob[kCurveName + 6] = '5'; }, "format encoding error"},
      {"negative modulus", "openssh-rsa2048-enc",
       [](Container& c) { c.public_blob[c.public_blob.size() - 257] = 0x80; }, "format encoding error"},
      {"Ed25519 key one byte short", "openssh-ed25519-enc-aes256-gcm",
       [](Container& c) {
         c.public_blob.pop_back();
         c.public_blob[c.public_blob.size() - 32] = 31;  // the key's length field, low byte
       },
       "length invalid"},
      {"a byte after the key", "openssh-ed25519-enc-aes256-ctr", [](Container& c) { c.public_blob.push_back(0); },
       "unexpected trailing data at end of message (1 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Container container = container_of(c.fixture);
    ASSERT_EQ(parser_error(container.text(), kPassphrase), "(loaded)");
    c.damage(container);
    EXPECT_EQ(read_error(container.text()), c.description);
    EXPECT_EQ(parser_error(container.text(), kPassphrase), "私鑰格式錯誤：" + c.description);
  }
}

TEST(OpenSshKey, EcdsaScalarThatDoesNotGiveItsPointIsRefusedAtLoad) {
  for (const std::string fixture : {"openssh-ecdsa256", "openssh-ecdsa384", "openssh-ecdsa521"}) {
    SCOPED_TRACE(fixture);
    Container container = container_of(fixture);
    // The scalar's last byte sits just before the comment's length field.
    container.private_section[Container::offset_of(container.private_section, "laptop") - 4 - 1] ^= 1;
    auto opened = read_ok(container.text()).open({});
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().description, "public key is incorrect");
    EXPECT_TRUE(opened.error().damaged_key_pair);
    EXPECT_EQ(parser_error(container.text(), std::nullopt), "私鑰格式錯誤：public key is incorrect");
  }
}

}  // namespace
}  // namespace tarnwick::keys
