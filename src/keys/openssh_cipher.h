#pragma once
// The ciphers that protect the private section of an OpenSSH private key, in
// their OpenSSH forms. The key derivation yields key || IV of the lengths below.

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/secret_buffer.h"
#include "base/wire.h"

namespace tarnwick::keys {

enum class CipherMode { kNone, kCbc, kCtr, kGcm, kChaCha20Poly1305 };

struct OpenSshCipher {
  std::string_view name;
  CipherMode mode;
  std::size_t block_size;  // the private section's length is a multiple of it
  std::size_t key_length;
  std::size_t iv_length;
  std::size_t tag_length;  // bytes of authentication tag after the ciphertext
};

// "none" and every supported cipher; nothing for another name.
const OpenSshCipher* find_openssh_cipher(std::string_view name);

// Decrypts `ciphertext` (a whole number of blocks, at least one) with `key_and_iv`
// (key_length + iv_length bytes), checking `tag` (tag_length bytes) for the
// authenticated ciphers. Nothing on any fault, a tag that differs included.
std::optional<SecretBuffer> openssh_decrypt(const OpenSshCipher& cipher, ByteView key_and_iv, ByteView ciphertext,
                                            ByteView tag);

}  // namespace tarnwick::keys
