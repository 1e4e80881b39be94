// Keys made fresh by ssh-keygen, with what the checked-in fixtures lack: a
// passphrase and a comment outside ASCII, and a change of passphrase.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "keys/loaded_key.h"
#include "keys/openssh_key.h"
#include "tests/support/child_process.h"
#include "tests/support/openssh_container.h"
#include "tests/support/temp_folder.h"
#include "tests/support/files.h"

namespace tarnwick::keys {
namespace {

using tarnwick::testing::Container;

// Runs ssh-keygen quietly with `arguments`, as a test step that must succeed.
void ssh_keygen(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"ssh-keygen", "-q"});
  using tarnwick::testing::Stream;
  const auto result =
      tarnwick::testing::run_command(arguments, {.in = Stream::kNull, .out = Stream::kNull, .err = Stream::kOut});
  EXPECT_EQ(result.exit_code(), 0) << result.out;
}

class FreshKeys : public ::testing::Test {
 protected:
  // Makes key `name` with ssh-keygen and gives its text.
  std::string keygen(const std::string& name, std::vector<std::string> arguments) {
    const std::string path = (folder_ / name).string();
    arguments.insert(arguments.end(), {"-f", path});
    ssh_keygen(std::move(arguments));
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
    const std::string text =
        keygen("key-" + cipher, {"-t", "ecdsa", "-b", "521", "-a", "1", "-Z", cipher, "-N", passphrase, "-C", comment});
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
  const std::string encrypted = keygen("rsa", {"-t", "rsa", "-b", "1024", "-a", "3", "-N", "old one", "-C", "rsa-key"});
  const std::string path = (folder_ / "rsa").string();
  ssh_keygen({"-p", "-P", "old one", "-N", "", "-f", path});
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
    std::vector<std::string> key_type;  // ssh-keygen's arguments for it
    std::string damaged_byte;           // where in the private section, found from the section
  };
  const Case cases[] = {
      {{"-t", "ecdsa", "-b", "384"}, "scalar"}, {{"-t", "ecdsa", "-b", "256"}, "scalar"}, {{"-t", "ed25519"}, "seed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_type.back());
    const std::string path = (folder_ / "damaged").string();
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".pub");
    std::vector<std::string> arguments = c.key_type;
    arguments.insert(arguments.end(), {"-N", "", "-C", "laptop"});
    Container container = Container::of(keygen("damaged", arguments));
    Bytes& section = container.private_section;
    if (c.damaged_byte == "scalar") {
      section[Container::offset_of(section, "laptop") - 4 - 1] ^= 1;  // the scalar's last byte
    } else {
      section[Container::offset_of(section, "ssh-ed25519") + 11 + 4 + 32 + 4] ^= 1;  // the seed's first byte
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << container.text() << "\n";
    ssh_keygen({"-p", "-P", "", "-N", "right one", "-a", "2", "-f", path});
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
