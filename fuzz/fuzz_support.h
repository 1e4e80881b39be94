#pragma once
// What the fuzz targets share: the input's split into a key text and a
// passphrase, the guard against costly key derivations, and an agent whose
// store holds one key of each type.

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_buffer.h"
#include "base/wire.h"

namespace tarnwick::fuzz {

// A fault of the target itself (never of the code under test): stop loudly.
[[noreturn]] inline void broken_harness(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// A finding: the code under test broke one of its promises.
#define FUZZ_CHECK(condition)                                                        \
  do {                                                                               \
    if (!(condition)) ::tarnwick::fuzz::broken_harness("check failed: " #condition); \
  } while (0)

inline std::string read_fixture(const std::string& relative) {
  std::ifstream in(std::filesystem::path(TARNWICK_SOURCE_DIR) / "tests/fixtures" / relative, std::ios::binary);
  if (!in) broken_harness("missing fixture");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The key text is everything before the last NUL byte, the passphrase
// everything after it; without a NUL there is no passphrase.
struct KeyTextInput {
  std::string_view text;
  std::optional<std::string_view> passphrase;
};

inline KeyTextInput split_key_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = all.rfind('\0');
  if (nul == std::string_view::npos) return {all, std::nullopt};
  return {all.substr(0, nul), all.substr(nul + 1)};
}

// The bcrypt rounds an OpenSSH armour in `text` announces, read loosely (every
// Base64 character between the begin line and the next five hyphens), so that
// whatever the strict reader accepts is seen here too. Nothing when no count
// can be found. The rounds are the file's to choose and cost time linearly,
// so the targets skip texts that ask for more than a few.
std::optional<std::uint32_t> announced_bcrypt_rounds(std::string_view text);

inline constexpr std::uint32_t kMaxFuzzRounds = 4;

inline bool affordable_key_derivation(std::string_view text) {
  const auto rounds = announced_bcrypt_rounds(text);
  return !rounds || *rounds <= kMaxFuzzRounds;
}

// One frame of the agent protocol.
inline Bytes frame(ByteView message) {
  Bytes out;
  WireWriter(out).string(message);
  return out;
}

// An agent core whose store holds, in order: Ed25519 (OpenSSH), ECDSA P-256
// (OpenSSH, needs approval, which the hooks grant), ECDSA P-384 (OpenSSH),
// ECDSA P-521 (OpenSSH; listed, never signs), RSA 2048 (OpenSSH).
class FuzzAgent {
 public:
  static FuzzAgent& instance();

  // Feeds `input` to one connection as a client that then closes its sending
  // side, and returns every byte the agent wrote back.
  Bytes converse(ByteView input);

  // sign_with_agent_key on a fresh single-thread runtime.
  std::optional<Bytes> sign(ByteView body);

  // The identities answer of the store above.
  const Bytes& identities_answer() const { return identities_answer_; }
  const std::vector<Bytes>& blobs() const { return blobs_; }

 private:
  FuzzAgent();
  struct Impl;
  std::shared_ptr<Impl> impl_;
  Bytes identities_answer_;
  std::vector<Bytes> blobs_;
};

// Checks one reply to one request message against what the protocol allows:
// 12 only for 11 and then exactly the store's answer; 14 only for 13 and then
// a signature by the requested key; 5 otherwise.
void check_reply(FuzzAgent& agent, ByteView request, ByteView reply);

}  // namespace tarnwick::fuzz
