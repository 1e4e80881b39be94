// The OpenSSH private-key container: reading any text, and opening what was
// read with the passphrase that follows the last NUL byte.

#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "keys/openssh_key.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::split_key_input(data, size);
  if (!fuzz::affordable_key_derivation(input.text)) return -1;
  auto key = keys::read_openssh_private_key(input.text);
  if (!key) {
    FUZZ_CHECK(!key.error().empty());
    return 0;
  }
  FUZZ_CHECK(!key->public_blob().empty());
  (void)key->comment_if_readable();
  const std::string_view passphrase = input.passphrase.value_or("");
  auto opened = key->open(as_bytes(passphrase));
  if (opened) {
    if (const auto* record = std::get_if<keys::PrivateKeyRecord>(&*opened)) {
      // The opened key must be the one the container announced.
      FUZZ_CHECK(keys::public_key_blob(record->pair) == key->public_blob());
    }
  }
  return 0;
}
