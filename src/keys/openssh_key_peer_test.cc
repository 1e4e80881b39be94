// Keys made fresh by ssh-keygen, with what the checked-in fixtures lack: a
// passphrase and a comment outside ASCII, and a change of passphrase.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/text.h"
#include "keys/loaded_key.h"
#include "keys/openssh_key.h"
#include "tests/support/openssh_container.h"
#include "tests/support/temp_folder.h"
#include "tests/support/files.h"

namespace tarnwick::keys {
namespace {

using tarnwick::testing::Container;

std::string quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class FreshKeys : public ::testing::Test {
 protected:
  // Runs ssh-keygen with the arguments (already quoted) and gives the key text.
  std::string keygen(const std::string& name, const std::string& arguments) {
    const std::string path = (folder_ / name).string();
    const std::string command = "ssh-keygen -q " + arguments + " -f " + quote(path) + " </dev/null >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read(path);
  }
  std::string read(const std::filesystem::path& path) { return tarnwick::testing::read_file(path); }

  const tarnwick::testing::TempFolder temp_{"openssh-key-peer"};
  const std::filesystem::path folder_ = temp_.path();
};

TEST_F(FreshKeys, NonAsciiPassphraseAndCommentSurviveTheCiphers) {
  const std::string passphrase = "p\xc3\xa4ss w\xc3\xb6rd \xf0\x9f\x94\x91";  // "päss wörd 🔑"
  const std::string comment = "\xe7\xad\x86\xe9\x9b\xbb laptop";              // "筆電 laptop"
  for (const std::string cipher : {"aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes128-ctr"}) {
    SCOPED_TRACE(cipher);
    const std::string text = keygen(
        "key-" + cipher, "-t ecdsa -b 521 -a 1 -Z " + cipher + " -N " + quote(passphrase) + " -C " + quote(comment));
    auto key = read_openssh_private_key(trim_unicode_whitespace(text));
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->cipher(), cipher);
    auto opened = key->open(as_bytes(passphrase));
    ASSERT_TRUE(opened.has_value()) << opened.error().description;
    const auto& record = std::get<PrivateKeyRecord>(*opened);
    EXPECT_EQ(record.comment, comment);
    const std::string pub = read(folder_ / ("key-" + cipher + ".pub"));
    EXPECT_EQ(public_key_line(key->public_blob(), record.comment), trim_unicode_whitespace(pub));
    EXPECT_FALSE(key->open(as_bytes("p\xc3\xa4ss w\xc3\xb6rd")).has_value());
  }
}

TEST_F(FreshKeys, KeyReadsTheSameAfterItsPassphraseIsRemoved) {
  const std::string encrypted = keygen("rsa", "-t rsa -b 1024 -a 3 -N 'old one' -C rsa-key");
  const std::string path = (folder_ / "rsa").string();
  ASSERT_EQ(std::system(("ssh-keygen -q -p -P 'old one' -N '' -f " + quote(path) + " >/dev/null 2>&1").c_str()), 0);
  const std::string plain = read(path);

  auto from_encrypted = read_openssh_private_key(trim_unicode_whitespace(encrypted));
  auto from_plain = read_openssh_private_key(trim_unicode_whitespace(plain));
  ASSERT_TRUE(from_encrypted && from_plain);
  EXPECT_EQ(from_encrypted->public_blob(), from_plain->public_blob());
  EXPECT_EQ(from_plain->comment_if_readable(), "rsa-key");
  auto a = from_encrypted->open(as_bytes("old one"));
  auto b = from_plain->open({});
  ASSERT_TRUE(a && b);
  const auto& rsa_a = std::get<RsaKeyPair>(std::get<PrivateKeyRecord>(*a).pair);
  const auto& rsa_b = std::get<RsaKeyPair>(std::get<PrivateKeyRecord>(*b).pair);
  EXPECT_TRUE(rsa_a.d.equals(rsa_b.d.bytes()));
  EXPECT_TRUE(rsa_a.iqmp.equals(rsa_b.iqmp.bytes()));
}

// A key whose private half was changed, then encrypted by ssh-keygen itself:
// it decrypts cleanly with the right passphrase, so the damage is told as a
// format fault, not as a wrong passphrase.
TEST_F(FreshKeys, EncryptedKeyWithADamagedKeyPairIsAFormatFault) {
  struct Case {
    std::string type;
    std::string damaged_byte;  // where in the private section, found from the section
  };
  const Case cases[] = {{"-t ecdsa -b 384", "scalar"}, {"-t ecdsa -b 256", "scalar"}, {"-t ed25519", "seed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string path = (folder_ / "damaged").string();
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".pub");
    Container container = Container::of(keygen("damaged", c.type + " -N '' -C laptop"));
    Bytes& section = container.private_section;
    if (c.damaged_byte == "scalar") {
      section[Container::offset_of(section, "laptop") - 4 - 1] ^= 1;  // the scalar's last byte
    } else {
      section[Container::offset_of(section, "ssh-ed25519") + 11 + 4 + 32 + 4] ^= 1;  // the seed's first byte
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << container.text() << "\n";
    ASSERT_EQ(
        std::system(("ssh-keygen -q -p -P '' -N 'right one' -a 2 -f " + quote(path) + " >/dev/null 2>&1").c_str()), 0);
    const std::string encrypted = read(path);
    ASSERT_TRUE(read_openssh_private_key(trim_unicode_whitespace(encrypted))->is_encrypted());

    auto parse = [&](std::string_view passphrase) {
      auto key = parse_private_key(KeyInput{"id", "name", SecretBuffer(encrypted), SecretBuffer(passphrase), false});
      return key ? std::string("(loaded)") : key.error();
    };
    EXPECT_EQ(parse("right one"), "私鑰格式錯誤：public key is incorrect");
    EXPECT_EQ(parse("wrong one"), "私鑰密碼不正確");
  }
}

}  // namespace
}  // namespace tarnwick::keys
