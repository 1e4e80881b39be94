#pragma once
// bcrypt_pbkdf as OpenSSH uses it to turn a passphrase into the key and IV of
// an encrypted private key: SHA-512 of the passphrase and of salt||counter,
// a bcrypt hash (Blowfish with the salted expensive key schedule) per round,
// and the output blocks spread over the key byte by byte.

#include <cstddef>
#include <optional>

#include "base/secret_buffer.h"
#include "base/wire.h"

namespace tarnwick::keys {

// Nothing when the arguments are out of range: an empty passphrase or salt,
// zero rounds, a key of 0 or more than 1024 bytes, a salt over 1 MiB.
// The output's 32-byte blocks are independent, so a key longer than one block
// derives its blocks on parallel threads.
std::optional<SecretBuffer> bcrypt_pbkdf(ByteView passphrase, ByteView salt, std::uint32_t rounds,
                                         std::size_t key_length);

}  // namespace tarnwick::keys
