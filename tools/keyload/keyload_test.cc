/*
 * Runs the keyload program as a child process with JSON on standard input, then checks its exit
 * status and its single line of output. The expected fingerprints and public keys come from
 * fixture files.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/support/temp_folder.h"
#include "tests/support/files.h"
#include "tests/support/child_process.h"

namespace {

const std::filesystem::path kFixtures = tarnwick::testing::fixtures_folder();

using tarnwick::testing::read_file;

std::string trimmed(std::string text) {
  // Strips trailing newlines and spaces. If the text holds only those, npos + 1 wraps to 0 and the
  // whole text is erased.
  text.erase(text.find_last_not_of("\n ") + 1);
  return text;
}

struct Outcome {
  int status;
  std::string out;
};

Outcome run_keyload(const std::string& input) {
  // Standard error is discarded, so only the status and standard output are checked.
  const auto result = tarnwick::testing::run_command({KEYLOAD_PATH}, {.err = tarnwick::testing::Stream::kNull}, input);
  return {result.exit_code(), result.out};
}

TEST(Keyload, AnswersOneResultPerKeyInOrderWithMembersInDeclaredOrder) {
  // Key a lists name before id and carries an unknown member, which the output must ignore while
  // still putting id first.
  nlohmann::json input = {{"keys",
                           {
                               {{"name", "laptop"},
                                {"id", "a"},
                                {"private_key", read_file(kFixtures / "openssh-ed25519")},
                                {"confirm", true},
                                {"comment", "ignored"}},
                               {{"id", "b"}, {"name", "bad"}, {"private_key", "not a key"}},
                               {{"id", "c"},
                                {"name", "enc"},
                                {"private_key", read_file(kFixtures / "openssh-ecdsa384-enc")},
                                {"passphrase", "correct horse"}},
                               {{"id", "d"},
                                {"name", "enc"},
                                {"private_key", read_file(kFixtures / "openssh-ecdsa384-enc")},
                                {"passphrase", nullptr}},
                           }}};
  const Outcome run = run_keyload(input.dump());
  ASSERT_EQ(run.status, 0);
  const std::string fingerprint = trimmed(read_file(kFixtures / "openssh-ed25519.fingerprint"));
  const std::string line = trimmed(read_file(kFixtures / "openssh-ed25519.pub"));
  const std::string enc_line = trimmed(read_file(kFixtures / "openssh-ecdsa384-enc.pub"));
  // Only the output up to the start of key c's fingerprint is compared exactly, because c's
  // fingerprint has no fixture; its public key is checked separately.
  const std::string expected = R"([{"id":"a","fingerprint":")" + fingerprint + R"(","public_key":")" + line +
                               R"("},{"id":"b","error":"私鑰格式錯誤：無法辨識的 PEM 內容"},{"id":"c","fingerprint":")";
  EXPECT_EQ(run.out.substr(0, expected.size()), expected);
  auto results = nlohmann::ordered_json::parse(run.out);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[2]["public_key"], enc_line);
  // A null passphrase counts as no passphrase, so the encrypted key fails.
  EXPECT_EQ(results[3].dump(), R"({"id":"d","error":"這把私鑰有密碼，請在項目裡填上私鑰密碼"})");
  EXPECT_EQ(run.out.back(), '\n');
  // Every result has to share the one line of output.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
}

TEST(Keyload, EmptyListAndRefusedDocuments) {
  // An empty list is valid input and yields an empty array.
  EXPECT_EQ(run_keyload(R"({"keys": []})").out, "[]\n");
  // These inputs cover text that is not JSON, the wrong top-level shape, a non-object entry,
  // missing members and a null confirm.
  for (const char* bad : {"", "[", "[]", R"({"keys": {}})", R"({"keys": [1]})", R"({"keys": [{"id": "a"}]})",
                          R"({"keys": [{"id": "a", "name": "b", "private_key": "c", "confirm": null}]})"}) {
    const Outcome run = run_keyload(bad);
    EXPECT_EQ(run.status, 2) << bad;
    // A refused document prints nothing on standard output.
    EXPECT_EQ(run.out, "") << bad;
  }
}

}  // namespace
