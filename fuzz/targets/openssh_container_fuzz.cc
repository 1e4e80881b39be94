// The OpenSSH container's binary layout, reached directly: the input's raw
// bytes are put in a well-formed armour, so every mutation lands in the
// structure (lengths, names, key fields, padding) instead of in its Base64.
// Input: one byte n, n bytes of passphrase, then the container bytes.

#include <cstdint>
#include <string>

#include "base/base64.h"
#include "fuzz/fuzz_support.h"
#include "keys/openssh_key.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t passphrase_length = std::min<std::size_t>(data[0], size - 1);
  const ByteView passphrase(data + 1, passphrase_length);
  const ByteView container(data + 1 + passphrase_length, size - 1 - passphrase_length);

  const std::string base64 = base64_encode(container);
  std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < base64.size(); i += 70) text += base64.substr(i, 70) + "\n";
  text += "-----END OPENSSH PRIVATE KEY-----\n";
  if (!fuzz::affordable_key_derivation(text)) return -1;

  auto key = keys::read_openssh_private_key(text);
  if (!key) {
    FUZZ_CHECK(!key.error().empty());
    return 0;
  }
  FUZZ_CHECK(!key->public_blob().empty());
  (void)key->comment_if_readable();
  auto opened = key->open(passphrase);
  if (opened) {
    if (const auto* record = std::get_if<keys::PrivateKeyRecord>(&*opened)) {
      FUZZ_CHECK(keys::public_key_blob(record->pair) == key->public_blob());
    }
  }
  return 0;
}
