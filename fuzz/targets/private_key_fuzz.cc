// parse_private_key on any text and passphrase: an error text or a key whose
// derived forms agree with each other, never a crash.

#include <cstdint>

#include "base/base64.h"
#include "fuzz/fuzz_support.h"
#include "keys/loaded_key.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::split_key_input(data, size);
  if (!fuzz::affordable_key_derivation(input.text)) return -1;
  keys::KeyInput key;
  key.id = "id";
  key.name = "name";
  key.private_key = SecretBuffer(input.text);
  if (input.passphrase) key.passphrase = SecretBuffer(*input.passphrase);
  auto loaded = keys::parse_private_key(key);
  if (!loaded) {
    FUZZ_CHECK(!loaded.error().empty());
    return 0;
  }
  FUZZ_CHECK(!loaded->blob().empty());
  FUZZ_CHECK(loaded->fingerprint().size() == 7 + 43 && loaded->fingerprint().starts_with("SHA256:"));
  if (auto line = loaded->public_key_line()) {
    const std::size_t space = line->find(' ');
    FUZZ_CHECK(space != std::string::npos);
    const std::string_view rest = std::string_view(*line).substr(space + 1);
    const auto blob_text = rest.substr(0, rest.find(' '));
    FUZZ_CHECK(blob_text == base64_encode(loaded->blob()));
  }
  return 0;
}
