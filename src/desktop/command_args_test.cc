/*
 * Tests the argument decoders and the JSON answers of the command records. The decoding tests
 * cover both record forms, escape decoding, the exact error text for each kind of fault, the
 * nesting bound and every truncated prefix of a valid text. The wiping tests use WipeWatch with a
 * long secret, so the blocks that held it stand out by size. The last test writes the key-file
 * answer on a thread whose stack the test maps itself, then searches that memory for the key text.
 */
#include "desktop/command_args.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>

#include <string_view>
#include <vector>

#include "desktop/command_records.h"
#include "tests/support/wipe_watch.h"

namespace tarnwick::desktop {
namespace {

// Turns a decode result into its error text, or into "(decoded)" on success, so successes and
// failures compare as strings.
std::string error_of(auto result) {
  if (result.has_value()) return "(decoded)";
  return result.error();
}

TEST(CommandArgs, AgentSetTakesBothRecordForms) {
  // Covers the object form in any member order with an unknown key ignored, and arrays of three,
  // four and five elements. A passphrase or confirm that is left out reads as absent and false.
  auto keys = decode_vault_agent_set_args(R"({"keys": [
      {"comment": "ignored", "confirm": true, "passphrase": "pw", "private_key": "KEY1", "name": "n1", "id": "i1"},
      ["i2", "n2", "KEY2"],
      ["i3", "n3", "KEY3", null],
      ["i4", "n4", "KEY4", "pw4", true],
      {"id": "i5", "name": "n5", "private_key": "KEY5", "passphrase": null}]})");
  ASSERT_TRUE(keys.has_value()) << keys.error();
  ASSERT_EQ(keys->size(), 5u);
  const auto& k = *keys;
  EXPECT_EQ(k[0].id, "i1");
  EXPECT_EQ(k[0].name, "n1");
  EXPECT_EQ(k[0].private_key.view(), "KEY1");
  ASSERT_TRUE(k[0].passphrase.has_value());
  EXPECT_EQ(k[0].passphrase->view(), "pw");
  EXPECT_TRUE(k[0].confirm);
  EXPECT_EQ(k[1].private_key.view(), "KEY2");
  EXPECT_FALSE(k[1].passphrase.has_value());
  EXPECT_FALSE(k[1].confirm);
  EXPECT_FALSE(k[2].passphrase.has_value());
  EXPECT_EQ(k[3].passphrase->view(), "pw4");
  EXPECT_TRUE(k[3].confirm);
  EXPECT_FALSE(k[4].passphrase.has_value());
  EXPECT_FALSE(k[4].confirm);

  // An empty list is valid and is not a missing key.
  auto empty = decode_vault_agent_set_args(R"({"keys": []})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Escapes are decoded; the key text arrives exactly.
  auto escaped = decode_vault_agent_set_args(R"({"keys": [["i", "n", "a\nb\u00e9\"\\"]]})");
  ASSERT_TRUE(escaped.has_value()) << escaped.error();
  EXPECT_EQ((*escaped)[0].private_key.view(), "a\nb\xC3\xA9\"\\");
}

TEST(CommandArgs, ErrorTexts) {
  struct Case {
    std::string args;
    std::string reason;
  };
  const std::string prefix = "invalid args `keys` for command `vault_agent_set`: ";
  // Every reason here is for key `keys`. Strings show only as "string", since vault_agent_set
  // withholds their text.
  const std::vector<Case> agent_cases = {
      {R"({})", "command vault_agent_set missing required key keys"},
      {R"({"Keys": []})", "command vault_agent_set missing required key keys"},
      {R"([])", "command vault_agent_set missing required key keys"},
      {R"({"keys": null})", "invalid type: null, expected a sequence"},
      {R"({"keys": {}})", "invalid type: map, expected a sequence"},
      {R"({"keys": "secret"})", "invalid type: string, expected a sequence"},
      {R"({"keys": [5]})", "invalid type: integer `5`, expected struct KeyInput"},
      {R"({"keys": [-5]})", "invalid type: integer `-5`, expected struct KeyInput"},
      {R"({"keys": [1.5]})", "invalid type: floating point `1.5`, expected struct KeyInput"},
      {R"({"keys": [true]})", "invalid type: boolean `true`, expected struct KeyInput"},
      {R"({"keys": ["-----BEGIN"]})", "invalid type: string, expected struct KeyInput"},
      {R"({"keys": [[]]})", "invalid length 0, expected struct KeyInput with 5 elements"},
      {R"({"keys": [["i", "n"]]})", "invalid length 2, expected struct KeyInput with 5 elements"},
      {R"({"keys": [["i", "n", "k", null, false, 1]]})", "invalid length 6, expected fewer elements in array"},
      {R"({"keys": [[1, "n"]]})", "invalid type: integer `1`, expected a string"},
      {R"({"keys": [["i", "n", "k", 7]]})", "invalid type: integer `7`, expected a string"},
      {R"({"keys": [["i", "n", "k", null, null]]})", "invalid type: null, expected a boolean"},
      {R"({"keys": [{"name": "n", "private_key": "k"}]})", "missing field `id`"},
      {R"({"keys": [{"private_key": "k"}]})", "missing field `id`"},
      {R"({"keys": [{"id": "i", "private_key": "k"}]})", "missing field `name`"},
      {R"({"keys": [{"id": "i", "name": "n"}]})", "missing field `private_key`"},
      {R"({"keys": [{"id": "i", "name": "n", "private_key": "k", "confirm": null}]})",
       "invalid type: null, expected a boolean"},
      {R"({"keys": [{"id": "i", "name": "n", "private_key": "k", "confirm": "true"}]})",
       "invalid type: string, expected a boolean"},
      {R"({"keys": [{"id": "i", "name": "n", "private_key": "k", "passphrase": false}]})",
       "invalid type: boolean `false`, expected a string"},
      {R"({"keys": [{"id": "i", "name": "n", "private_key": "k", "id": "j"}]})", "duplicate field `id`"},
      {R"({"keys": [{"id": "i", "name": "n", "private_key": "k", "private_key": "k"}]})",
       "duplicate field `private_key`"},
      // The first fault in document order wins over a later missing field.
      {R"({"keys": [{"confirm": 1}]})", "invalid type: integer `1`, expected a boolean"},
      {R"({"keys": [["i", "n", "k"], {"id": "i"}]})", "missing field `name`"},
      {R"({"keys": [)", "the arguments are not valid JSON"},
  };
  for (const Case& c : agent_cases) {
    EXPECT_EQ(error_of(decode_vault_agent_set_args(c.args)), prefix + c.reason) << c.args;
  }

  struct Other {
    std::string text;
    std::string expected;
  };
  const std::vector<Other> others = {
      {error_of(decode_vault_lock_on_sleep_args(R"({"enabled": "true"})")),
       "invalid args `enabled` for command `vault_lock_on_sleep`: invalid type: string \"true\", expected a boolean"},
      {error_of(decode_vault_lock_on_sleep_args(R"({})")),
       "invalid args `enabled` for command `vault_lock_on_sleep`: command vault_lock_on_sleep missing required key "
       "enabled"},
      {error_of(decode_vault_lock_on_sleep_args(R"({"enabled": 1e300})")),
       "invalid args `enabled` for command `vault_lock_on_sleep`: invalid type: floating point `1e300`, expected a "
       "boolean"},
      {error_of(decode_vault_lock_on_sleep_args(R"({"enabled": 2.0})")),
       "invalid args `enabled` for command `vault_lock_on_sleep`: invalid type: floating point `2.0`, expected a "
       "boolean"},
      {error_of(decode_vault_lock_on_sleep_args(R"({"enabled": 0.0000001})")),
       "invalid args `enabled` for command `vault_lock_on_sleep`: invalid type: floating point `1e-7`, expected a "
       "boolean"},
      {error_of(decode_vault_lock_on_sleep_args(R"({"enabled": [true]})")),
       "invalid args `enabled` for command `vault_lock_on_sleep`: invalid type: sequence, expected a boolean"},
      {error_of(decode_vault_open_terminal_args(R"({"alias": 5})")),
       "invalid args `alias` for command `vault_open_terminal`: invalid type: integer `5`, expected a string"},
      {error_of(decode_vault_open_terminal_args(R"({"host": "web-1"})")),
       "invalid args `alias` for command `vault_open_terminal`: command vault_open_terminal missing required key "
       "alias"},
      {error_of(decode_vault_ssh_config_write_args(R"({"publicKeys": 5})")),
       "invalid args `config` for command `vault_ssh_config_write`: command vault_ssh_config_write missing required "
       "key config"},
      {error_of(decode_vault_ssh_config_write_args(R"({"config": "c", "publicKeys": 5, "knownHosts": 1})")),
       "invalid args `publicKeys` for command `vault_ssh_config_write`: invalid type: integer `5`, expected a "
       "sequence"},
      {error_of(decode_vault_ssh_config_write_args(R"({"config": "c", "publicKeys": [], "knownHosts": 1})")),
       "invalid args `knownHosts` for command `vault_ssh_config_write`: invalid type: integer `1`, expected a string"},
      {error_of(decode_vault_ssh_config_write_args(R"({"config": "c", "publicKeys": [["a"]]})")),
       "invalid args `publicKeys` for command `vault_ssh_config_write`: invalid length 1, expected struct "
       "PublicKeyFile with 2 elements"},
      {error_of(decode_vault_ssh_config_write_args(R"({"config": "c", "publicKeys": [["a", "k", "x"]]})")),
       "invalid args `publicKeys` for command `vault_ssh_config_write`: invalid length 3, expected fewer elements in "
       "array"},
      {error_of(decode_vault_ssh_config_write_args(R"({"config": "c", "publicKeys": [{"public_key": "k"}]})")),
       "invalid args `publicKeys` for command `vault_ssh_config_write`: missing field `alias`"},
      {error_of(decode_vault_ssh_config_write_args(R"({"config": "c", "publicKeys": [{"alias": "a"}]})")),
       "invalid args `publicKeys` for command `vault_ssh_config_write`: missing field `public_key`"},
      {error_of(decode_vault_ssh_config_write_args(
           R"({"config": "c", "publicKeys": [{"alias": "a", "public_key": "k", "alias": "b"}]})")),
       "invalid args `publicKeys` for command `vault_ssh_config_write`: duplicate field `alias`"},
      {error_of(decode_vault_ssh_config_write_args(R"({"config": "c", "publicKeys": ["a\"\n\u0001"]})")),
       "invalid args `publicKeys` for command `vault_ssh_config_write`: invalid type: string \"a\\\"\\n\\u{1}\", "
       "expected struct PublicKeyFile"},
  };
  for (const Other& o : others) EXPECT_EQ(o.text, o.expected);
}

TEST(CommandArgs, OtherCommandsDecode) {
  // A key that a command does not ask for is ignored.
  auto enabled = decode_vault_lock_on_sleep_args(R"({"enabled": true, "extra": 1})");
  ASSERT_TRUE(enabled.has_value());
  EXPECT_TRUE(*enabled);

  auto alias = decode_vault_open_terminal_args(R"({"alias": "web-1"})");
  ASSERT_TRUE(alias.has_value());
  EXPECT_EQ(*alias, "web-1");

  // A missing knownHosts and a null one both leave the text empty.
  for (const char* no_hosts :
       {R"({"config": "c", "publicKeys": []})", R"({"config": "c", "publicKeys": [], "knownHosts": null})"}) {
    auto args = decode_vault_ssh_config_write_args(no_hosts);
    ASSERT_TRUE(args.has_value()) << args.error();
    EXPECT_EQ(args->known_hosts, "");
  }
  // Keys in any order, both PublicKeyFile forms in one list, and an unknown field inside a record.
  auto args = decode_vault_ssh_config_write_args(
      R"({"knownHosts": "h t k", "publicKeys": [["a", "ka"], {"x": 1, "public_key": "kb", "alias": "b"}],
          "config": "Host a\n"})");
  ASSERT_TRUE(args.has_value()) << args.error();
  EXPECT_EQ(args->config, "Host a\n");
  EXPECT_EQ(args->known_hosts, "h t k");
  ASSERT_EQ(args->public_keys.size(), 2u);
  EXPECT_EQ(args->public_keys[0].alias, "a");
  EXPECT_EQ(args->public_keys[0].public_key, "ka");
  EXPECT_EQ(args->public_keys[1].alias, "b");
  EXPECT_EQ(args->public_keys[1].public_key, "kb");
}

TEST(CommandArgs, NestingIsBoundedWhileReading) {
  const auto repeated = [](std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  const std::string too_deep = "the arguments nest deeper than 64 levels";
  struct Case {
    std::string text;
    std::string expected;
  };
  // Each failure is reported under the command's first required key, because the parse fails
  // before any key is looked up. A million unclosed brackets end as too deep, not as invalid JSON.
  // The outer object counts as one level, so with it 63 arrays make 64 levels and are read, while
  // 64 arrays make 65 and are not. The last case nests 1 + 2 × 40 = 81 levels.
  const std::vector<Case> cases = {
      // A million open brackets, never closed.
      {error_of(decode_vault_agent_set_args(R"({"keys":)" + std::string(1'000'000, '['))),
       "invalid args `keys` for command `vault_agent_set`: " + too_deep},
      // Deep objects, properly closed.
      {error_of(decode_vault_open_terminal_args(repeated(R"({"a":)", 100'000) + "1" + std::string(100'000, '}'))),
       "invalid args `alias` for command `vault_open_terminal`: " + too_deep},
      // The bound itself: 64 levels are read, 65 are not.
      {error_of(
           decode_vault_open_terminal_args(R"({"alias":"w","x":)" + std::string(63, '[') + std::string(63, ']') + "}")),
       "(decoded)"},
      {error_of(
           decode_vault_open_terminal_args(R"({"alias":"w","x":)" + std::string(64, '[') + std::string(64, ']') + "}")),
       "invalid args `alias` for command `vault_open_terminal`: " + too_deep},
      {error_of(decode_vault_ssh_config_write_args(R"({"config":"c","publicKeys":)" + repeated(R"([{"alias":)", 40) +
                                                   R"("a")")),
       "invalid args `config` for command `vault_ssh_config_write`: " + too_deep},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(CommandArgs, EveryTruncatedTextIsRefusedCleanly) {
  const std::string full =
      R"({"keys": [{"id": "i\u00e9", "name": "n", "private_key": "K\nEY", "passphrase": null, "confirm": true},)"
      R"( ["i", "n", "k", "p", false]], "x": [1, -2, 3.5e3, {"y": [[]]}]})";
  // The full text decodes, with escapes, nested unknown values and both record forms, so each
  // refusal below is due to the cut alone.
  ASSERT_TRUE(decode_vault_agent_set_args(full).has_value());
  // Every strict prefix must be refused, from the empty text up to one byte short.
  for (std::size_t length = 0; length < full.size(); ++length) {
    auto cut = decode_vault_agent_set_args(std::string_view(full).substr(0, length));
    EXPECT_FALSE(cut.has_value()) << length;
  }
}

// ---- wiping ----

// Every block released by a SecretBuffer or by the wiping allocator must read
// as zeros, and the blocks large enough to have held the secret are counted.
TEST(CommandArgsWiping, KeyTextsAreWipedAfterUseAndWhenDecodingStopsHalfWay) {
  // 3000 bytes, so the blocks that held the key stand out by size among the small ones.
  const std::string secret(3000, 'S');
  tarnwick::testing::WipeWatch watch(secret.size());
  {
    auto keys = decode_vault_agent_set_args(R"({"keys": [["i", "n", ")" + secret + R"(", "pw"]]})");
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ((*keys)[0].private_key.view(), secret);
  }
  EXPECT_EQ(watch.dirty_blocks(), 0);
  // The KeyInput's buffer, and the lexer's decoded token and its raw token
  // copy.
  EXPECT_GE(watch.blocks_of_interest(), 3);

  watch.reset();
  // The first record decodes, the second is refused: both key texts are wiped.
  auto refused = decode_vault_agent_set_args(R"({"keys": [{"id": "a", "name": "n", "private_key": ")" + secret +
                                             R"(", "passphrase": "correct horse"}, {"id": "b", "private_key": ")" +
                                             secret + R"("}]})");
  ASSERT_FALSE(refused.has_value());
  // The second record has id but lacks name, so name is the field reported, and no key text
  // appears in the error.
  EXPECT_EQ(refused.error(), "invalid args `keys` for command `vault_agent_set`: missing field `name`");
  EXPECT_EQ(watch.dirty_blocks(), 0);
  EXPECT_GE(watch.blocks_of_interest(), 4);

  // A text cut off inside the key.
  watch.reset();
  // The partial key text read before the cut must still be wiped.
  auto broken = decode_vault_agent_set_args(R"({"keys": [["i", "n", ")" + secret);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(watch.dirty_blocks(), 0);
  EXPECT_GE(watch.blocks_of_interest(), 2);
}

TEST(CommandRecords, JsonForms) {
  const std::vector<KeyLoadResult> loads = {{"a", "SHA256:x", "ssh-ed25519 AAAA c", std::nullopt},
                                            {"b", std::nullopt, std::nullopt, "私鑰格式錯誤：x"}};
  EXPECT_EQ(to_json_text(loads), R"([{"id":"a","fingerprint":"SHA256:x","public_key":"ssh-ed25519 AAAA c"},)"
                                 R"({"id":"b","error":"私鑰格式錯誤：x"}])");
  // key_count is written from the number of keys given. A default AgentStatus gives false, an
  // empty path, 0 and an empty list.
  EXPECT_EQ(to_json_text(AgentStatus{true, "/h/.tarnwick/agent.sock", {{"z", "n", "SHA256:f"}}}),
            R"({"running":true,"socket_path":"/h/.tarnwick/agent.sock","key_count":1,)"
            R"("keys":[{"id":"z","name":"n","fingerprint":"SHA256:f"}]})");
  EXPECT_EQ(to_json_text(AgentStatus{}), R"({"running":false,"socket_path":"","key_count":0,"keys":[]})");
  EXPECT_EQ(to_json_text(SshConfigWriteResult{"/h/.ssh/tarnwick_config", true}),
            R"({"path":"/h/.ssh/tarnwick_config","include_added":true})");
  std::vector<SshKeyFile> files;
  // The newlines in the key text come back as \n escapes in the answer.
  files.push_back({"id_ed25519", SecretBuffer(std::string_view("-----BEGIN\nx\n")), "ssh-ed25519 AAAA", false});
  files.push_back({"old", SecretBuffer(std::string_view("k")), std::nullopt, true});
  // The key-file answer is read through view() because it comes back as a SecretBuffer. A missing
  // public_key is left out of the object.
  EXPECT_EQ(to_json_text(std::span<const SshKeyFile>(files)).view(),
            R"([{"file":"id_ed25519","private_key":"-----BEGIN\nx\n","public_key":"ssh-ed25519 AAAA",)"
            R"("encrypted":false},{"file":"old","private_key":"k","encrypted":true}])");
  EXPECT_EQ(to_json_text(std::span<const SshKeyFile>()).view(), "[]");
}

// The JSON library writes every string a piece at a time through a buffer on
// the stack of the writing thread. The answer is written here on a thread
// whose stack the test owns, which is then searched for the key text.
TEST(CommandRecords, KeyFileAnswerLeavesNoKeyTextOnTheStack) {
  static constexpr std::string_view kKeyText = "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW";
  std::vector<SshKeyFile> files;
  files.push_back({"id_ed25519", SecretBuffer(kKeyText), std::nullopt, false});

  // A 1 MiB stack mapped by the test, so its whole memory can still be searched after the thread
  // ends.
  constexpr std::size_t kStackSize = 1 << 20;
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(stack, MAP_FAILED);
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstack(&attributes, stack, kStackSize);
  struct Job {
    const std::vector<SshKeyFile>* files;
    // Set when the answer holds the full key text, so the stack search cannot pass merely because
    // nothing was written.
    bool whole = false;
  } job{&files};
  pthread_t writer;
  // pthread_attr_setstack makes the writer thread run on the mapped memory, so every stack buffer
  // the JSON writer uses lies inside it.
  ASSERT_EQ(::pthread_create(
                &writer, &attributes,
                [](void* argument) -> void* {
                  auto* job = static_cast<Job*>(argument);
                  const SecretBuffer text = to_json_text(std::span<const SshKeyFile>(*job->files));
                  job->whole = text.view().find(kKeyText) != std::string_view::npos;
                  return nullptr;
                },
                &job),
            0);
  ::pthread_join(writer, nullptr);
  ::pthread_attr_destroy(&attributes);
  EXPECT_TRUE(job.whole);
  // Searches for the first 16 bytes, so a leftover piece of that length is found, not only the
  // whole text.
  EXPECT_EQ(::memmem(stack, kStackSize, kKeyText.data(), 16), nullptr) << "a piece of the key text is on the stack";
  ::munmap(stack, kStackSize);
}

}  // namespace
}  // namespace tarnwick::desktop
