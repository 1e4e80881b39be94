// The SSH folder reader over a folder of keys made by ssh-keygen and openssl.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "desktop/ssh_dir_reader.h"
#include "keys/loaded_key.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/openssh_container.h"
#include "tests/support/proc_files.h"
#include "tests/support/temp_folder.h"

namespace tarnwick::desktop {
namespace {

using testing::read_existing_file;
using testing::shell_output;
using testing::TempFolder;
using testing::write_file;

const std::string kFixtures = testing::fixtures_folder().string() + "/";

std::string fixture(const std::string& name) { return read_existing_file(kFixtures + name); }

std::string without_line_end(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// "type base64 comment" -> "type base64"
std::string without_comment(const std::string& line) { return line.substr(0, line.rfind(' ')); }

struct Expected {
  std::string file;
  std::string private_key;
  std::optional<std::string> public_key;
  bool encrypted;
};

class SshDirReader : public ::testing::Test {
 protected:
  std::string ssh(const std::string& name) const { return home_ / (".ssh/" + name); }
  Result<std::vector<SshKeyFile>> read() const {
    return vault_ssh_dir_read([this] { return home_.path(); });
  }
  // The answer when it comes within a few seconds (nothing the reader does
  // may wait on a file or a key derivation), else a failure of the test.
  std::optional<Result<std::vector<SshKeyFile>>> read_promptly() const {
    auto answer = testing::answer_within(std::chrono::seconds(10),
                                         [home = home_.path()] { return vault_ssh_dir_read([home] { return home; }); });
    EXPECT_TRUE(answer.has_value()) << "the reader hangs";
    return answer;
  }
  void tool(const std::string& command) const {
    int status = 0;
    const std::string out = shell_output(command + " 2>&1", &status);
    ASSERT_EQ(status, 0) << command << "\n" << out;
  }

  TempFolder home_;
};

TEST_F(SshDirReader, AnswersOneRecordPerKeyFileInByteOrder) {
  ASSERT_EQ(::mkdir(ssh("").c_str(), 0700), 0);
  const std::string ed25519 = fixture("openssh-ed25519");
  const std::string ed25519_pub = without_line_end(fixture("openssh-ed25519.pub"));
  const std::string encrypted = fixture("openssh-ed25519-enc-aes256-ctr");
  const std::string ecdsa = fixture("openssh-ecdsa256");
  const std::string rsa = fixture("openssh-rsa2048");
  const std::string legacy_pem = fixture("pkcs1-rsa2048-enc.pem");
  const std::string pkcs8 = fixture("pkcs8-ed25519.pem");

  // With a .pub file beside it: the .pub text, trimmed.
  write_file(ssh("id_ed25519"), ed25519);
  write_file(ssh("id_ed25519.pub"), "\n  " + ed25519_pub + "  \n\n");
  // Encrypted OpenSSH key without .pub: derived, without a comment.
  write_file(ssh("id_encrypted"), encrypted);
  // Plain OpenSSH key without .pub: derived, with its comment.
  write_file(ssh("id_ecdsa"), ecdsa);
  // An empty .pub is a present, empty public key.
  write_file(ssh("id_rsa"), rsa);
  write_file(ssh("id_rsa.pub"), "");
  // Not OpenSSH: the ENCRYPTED marker decides, and there is no public key.
  write_file(ssh("legacy.pem"), legacy_pem);
  write_file(ssh("pkcs8.pem"), pkcs8);
  // Fresh keys from the tools themselves; upper-case names sort first.
  tool("ssh-keygen -q -t ed25519 -N '' -C 'fresh comment' -f '" + ssh("Fresh") + "'");
  const std::string fresh_pub = without_line_end(read_existing_file(ssh("Fresh.pub")));
  ASSERT_EQ(::unlink(ssh("Fresh.pub").c_str()), 0);
  tool("openssl genpkey -algorithm ed25519 -out '" + ssh("Openssl_plain") + "'");
  tool("openssl genpkey -algorithm ed25519 -aes-128-cbc -pass pass:secret -out '" + ssh("Openssl_enc") + "'");
  // Exactly at the size limit, and one byte over it.
  std::string padded = ed25519 + std::string(kSshKeyFileLimit - ed25519.size(), '\n');
  write_file(ssh("at_limit"), padded);
  write_file(ssh("over_limit"), ed25519 + std::string(kSshKeyFileLimit + 1 - ed25519.size(), ' '));
  // Links: one to a key outside the folder, one to nothing.
  write_file(home_ / "elsewhere", ecdsa);
  ASSERT_EQ(::symlink((home_ / "elsewhere").c_str(), ssh("linked").c_str()), 0);
  ASSERT_EQ(::symlink(ssh("gone").c_str(), ssh("dangling").c_str()), 0);
  // Never listed: by name, not a file, no marker, not UTF-8.
  for (const char* skipped : {"config.old", "config", "known_hosts2", "authorized_keys2", "environment",
                              "tarnwick_config", ".hidden", "x.pub"}) {
    write_file(ssh(skipped), ed25519);
  }
  ASSERT_EQ(::mkdir(ssh("sub").c_str(), 0700), 0);
  write_file(ssh("notes"), "no key in here\n");
  write_file(ssh("latin1"), ed25519 + "\xE9\n");

  const std::vector<Expected> expected = {
      {"Fresh", read_existing_file(ssh("Fresh")), fresh_pub, false},
      {"Openssl_enc", read_existing_file(ssh("Openssl_enc")), std::nullopt, true},
      {"Openssl_plain", read_existing_file(ssh("Openssl_plain")), std::nullopt, false},
      {"at_limit", padded, ed25519_pub, false},
      {"id_ecdsa", ecdsa, without_line_end(fixture("openssh-ecdsa256.pub")), false},
      {"id_ed25519", ed25519, ed25519_pub, false},
      {"id_encrypted", encrypted, without_comment(without_line_end(fixture("openssh-ed25519-enc-aes256-ctr.pub"))),
       true},
      {"id_rsa", rsa, "", false},
      {"legacy.pem", legacy_pem, std::nullopt, true},
      {"linked", ecdsa, without_line_end(fixture("openssh-ecdsa256.pub")), false},
      {"pkcs8.pem", pkcs8, std::nullopt, false},
  };

  auto records = read();
  ASSERT_TRUE(records.has_value()) << records.error();
  std::vector<std::string> names;
  for (const SshKeyFile& record : *records) names.push_back(record.file);
  std::vector<std::string> expected_names;
  for (const Expected& e : expected) expected_names.push_back(e.file);
  ASSERT_EQ(names, expected_names);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].file);
    EXPECT_EQ((*records)[i].private_key.view(), expected[i].private_key);
    EXPECT_EQ((*records)[i].public_key, expected[i].public_key);
    EXPECT_EQ((*records)[i].encrypted, expected[i].encrypted);
  }
}

TEST_F(SshDirReader, NoFolderNoHome) {
  auto none = read();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  write_file(home_ / ".ssh", "a file where the folder should be");
  auto blocked = read();
  ASSERT_TRUE(blocked.has_value());
  EXPECT_TRUE(blocked->empty());

  auto no_home = vault_ssh_dir_read([] { return std::optional<std::string>(); });
  ASSERT_FALSE(no_home.has_value());
  EXPECT_EQ(no_home.error(), "找不到家目錄");
}

// A key or ".pub" file that is not a regular file within the size limit
// counts as absent, and is judged without waiting on it: a FIFO nobody writes
// to, or a link to a device that never ends, must not stall or flood the reader.
TEST_F(SshDirReader, FilesThatAreNotSmallRegularFilesAreAbsent) {
  ASSERT_EQ(::mkdir(ssh("").c_str(), 0700), 0);
  const std::string key = fixture("openssh-ed25519");
  const std::string exact_line = "ssh-ed25519 AAAA exact";
  for (const char* name : {"plain", "fifo", "zero", "folder", "large", "exact"}) write_file(ssh(name), key);
  ASSERT_EQ(::mkfifo(ssh("fifo.pub").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", ssh("zero.pub").c_str()), 0);
  ASSERT_EQ(::mkdir(ssh("folder.pub").c_str(), 0700), 0);
  write_file(ssh("large.pub"), exact_line + std::string(kSshKeyFileLimit + 1 - exact_line.size(), ' '));
  write_file(ssh("exact.pub"), exact_line + std::string(kSshKeyFileLimit - exact_line.size(), ' '));
  // Where the key itself should be.
  ASSERT_EQ(::mkfifo(ssh("fifo_key").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", ssh("zero_key").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/urandom", ssh("random_key").c_str()), 0);

  auto records = read_promptly();
  ASSERT_TRUE(records.has_value());
  ASSERT_TRUE(records->has_value());
  std::map<std::string, std::optional<std::string>> public_keys;
  for (const SshKeyFile& record : **records) public_keys[record.file] = record.public_key;
  ASSERT_EQ(public_keys.size(), 6u);
  const std::optional<std::string> derived = public_keys["plain"];
  ASSERT_TRUE(derived.has_value());
  EXPECT_TRUE(derived->starts_with("ssh-ed25519 AAAA")) << *derived;
  for (const char* name : {"fifo", "zero", "folder", "large"}) EXPECT_EQ(public_keys[name], derived) << name;
  EXPECT_EQ(public_keys["exact"], exact_line);
}

// Whether a key is encrypted, and its public key, come from the clear-text
// part of its container, whatever its key derivation would cost; that limit
// is for opening it, which still refuses.
TEST_F(SshDirReader, EncryptedKeysAreToldWhateverTheirBcryptRounds) {
  ASSERT_EQ(::mkdir(ssh("").c_str(), 0700), 0);
  // Above the limit, as ssh-keygen writes it (creating it runs the
  // derivation once, a few seconds).
  tool("ssh-keygen -q -t ed25519 -a 1100 -N pw -C slow_key -f '" + ssh("id_slow") + "'");
  const std::string slow_pub = without_comment(without_line_end(read_existing_file(ssh("id_slow.pub"))));
  ASSERT_EQ(::unlink(ssh("id_slow.pub").c_str()), 0);
  // A real key asking for 2^32 - 1 rounds: months of derivation, were it run.
  testing::Container endless = testing::Container::of(fixture("openssh-ed25519-enc-aes256-ctr"));
  endless.set_rounds(0xFFFFFFFF);
  write_file(ssh("id_endless"), endless.text() + "\n");

  auto records = read_promptly();
  ASSERT_TRUE(records.has_value());
  ASSERT_TRUE(records->has_value());
  ASSERT_EQ((*records)->size(), 2u);
  const SshKeyFile& listed_endless = (**records)[0];
  const SshKeyFile& listed_slow = (**records)[1];
  EXPECT_EQ(listed_endless.file, "id_endless");
  EXPECT_TRUE(listed_endless.encrypted);
  EXPECT_EQ(listed_endless.public_key,
            without_comment(without_line_end(fixture("openssh-ed25519-enc-aes256-ctr.pub"))));
  EXPECT_EQ(listed_slow.file, "id_slow");
  EXPECT_TRUE(listed_slow.encrypted);
  EXPECT_EQ(listed_slow.public_key, slow_pub);

  // Importing and loading such a key still meets the limit, at once.
  for (const SshKeyFile* listed : {&listed_slow, &listed_endless}) {
    keys::KeyInput input{"id", "name", SecretBuffer(listed->private_key.view()), SecretBuffer(std::string_view("pw")),
                         false};
    auto loaded = testing::answer_within(std::chrono::seconds(10),
                                         [input = std::move(input)] { return keys::parse_private_key(input); });
    ASSERT_TRUE(loaded.has_value()) << listed->file << ": the derivation ran";
    ASSERT_FALSE(loaded->has_value()) << listed->file;
    EXPECT_EQ(loaded->error(), listed == &listed_slow
                                   ? "私鑰格式錯誤：too many bcrypt rounds: 1100 (at most 1024)"
                                   : "私鑰格式錯誤：too many bcrypt rounds: 4294967295 (at most 1024)");
  }
}

// Several names of one file (hard links, symbolic links to a file of the
// folder) are one file: read once and listed once, under its own name, the
// first in byte order when every name is its own.
TEST_F(SshDirReader, AFileWithSeveralNamesIsListedOnceUnderItsOwnName) {
  ASSERT_EQ(::mkdir(ssh("").c_str(), 0700), 0);
  write_file(ssh("id_ed25519"), fixture("openssh-ed25519"));
  ASSERT_EQ(::link(ssh("id_ed25519").c_str(), ssh("id_ed25519.old").c_str()), 0);
  ASSERT_EQ(::symlink("id_ed25519", ssh("a_link").c_str()), 0);
  ASSERT_EQ(::symlink("a_link", ssh("a_link_to_a_link").c_str()), 0);
  // A file outside the folder with two names in it, both its own.
  write_file(home_ / "shared", fixture("openssh-ecdsa256"));
  ASSERT_EQ(::link((home_ / "shared").c_str(), ssh("work_b").c_str()), 0);
  ASSERT_EQ(::link((home_ / "shared").c_str(), ssh("work_a").c_str()), 0);

  auto records = read();
  ASSERT_TRUE(records.has_value()) << records.error();
  std::vector<std::string> names;
  for (const SshKeyFile& record : *records) names.push_back(record.file);
  EXPECT_EQ(names, (std::vector<std::string>{"id_ed25519", "work_a"}));
}

std::size_t peak_memory_kib() { return std::stoul(testing::status_field(::getpid(), "VmHWM")); }

// The link folder: thousands of names of one file at the size limit. Each
// name read again once cost gigabytes in the program and the page.
TEST_F(SshDirReader, ThousandsOfHardLinksToOneLargeKeyCostOneRead) {
  ASSERT_EQ(::mkdir(ssh("").c_str(), 0700), 0);
  const std::string key = fixture("openssh-ed25519");
  const std::string padded = key + std::string(kSshKeyFileLimit - key.size(), '\n');
  write_file(ssh("id_ed25519"), padded);
  for (int i = 0; i < 8000; ++i) {
    const std::string name = ssh("link-" + std::to_string(i));
    ASSERT_EQ(::link(ssh("id_ed25519").c_str(), name.c_str()), 0) << name;
  }
  const std::size_t before = peak_memory_kib();
  auto records = read();
  ASSERT_TRUE(records.has_value()) << records.error();
  const SecretBuffer answer = to_json_text(std::span<const SshKeyFile>(*records));
  const std::size_t grown_kib = peak_memory_kib() - before;
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].file, "id_ed25519");
  EXPECT_EQ((*records)[0].private_key.view(), padded);
  EXPECT_LT(answer.size(), 2 * kSshKeyFileLimit);
  EXPECT_LT(grown_kib, 64u * 1024) << "peak memory grew by " << grown_kib << " KiB";
}

// Beyond its bounds the call fails with a text that says so, instead of
// answering a list that leaves keys out; at the bounds it lists everything.
TEST_F(SshDirReader, AFolderBeyondTheBoundsFailsWithATextThatSaysSo) {
  const std::string key = fixture("openssh-ed25519");
  const std::string large_key = key + std::string(kSshKeyFileLimit - key.size(), '\n');
  const std::string no_key(kSshKeyFileLimit, 'x');
  const std::size_t files_in_read_limit = kSshFolderReadLimit / kSshKeyFileLimit;
  struct Files {
    std::size_t count;
    std::string content;
  };
  struct Case {
    const char* name;
    std::vector<Files> files;
    std::optional<std::size_t> listed;  // nothing: the bound's failure
  };
  const Case cases[] = {
      {"as many names as the bound", {{kSshFolderNameLimit, ""}}, 0},
      {"one name more", {{kSshFolderNameLimit + 1, ""}}, std::nullopt},
      {"keys of as many bytes as the bound", {{files_in_read_limit, large_key}}, files_in_read_limit},
      {"one byte more", {{files_in_read_limit, large_key}, {1, "x"}}, std::nullopt},
      {"bytes that hold no key count too", {{files_in_read_limit + 1, no_key}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder home;
    ASSERT_EQ(::mkdir((home / ".ssh").c_str(), 0700), 0);
    int made = 0;
    for (const Files& files : c.files) {
      for (std::size_t i = 0; i < files.count; ++i)
        write_file(home / (".ssh/f" + std::to_string(100000 + made++)), files.content);
    }
    const auto records = vault_ssh_dir_read([&] { return home.path(); });
    if (c.listed) {
      ASSERT_TRUE(records.has_value()) << records.error();
      EXPECT_EQ(records->size(), *c.listed);
    } else {
      ASSERT_FALSE(records.has_value()) << records->size() << " records";
      EXPECT_EQ(records.error(), kSshFolderTooLarge);
    }
  }
}

TEST_F(SshDirReader, NamesThatAreNotUtf8AreShownWithReplacementCharacters) {
  ASSERT_EQ(::mkdir(ssh("").c_str(), 0700), 0);
  write_file(ssh("key\xFF"), fixture("openssh-ed25519"));
  auto records = read();
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].file, "key\xEF\xBF\xBD");
  EXPECT_TRUE(
      to_json_text(std::span<const SshKeyFile>(*records)).view().starts_with("[{\"file\":\"key\xEF\xBF\xBD\","));
}

}  // namespace
}  // namespace tarnwick::desktop
