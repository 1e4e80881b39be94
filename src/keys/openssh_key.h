#pragma once
// The OpenSSH private-key container ("openssh-key-v1", exactly one key), read
// under the strict armour rules: label "OPENSSH PRIVATE KEY", Base64 lines of
// exactly 70 characters except the last, CR LF accepted. Reading checks the
// whole clear-text part, the public key included, so that a damaged container
// is never mistaken for a wrong passphrase. Reading costs nothing whatever the
// key asks of its derivation: the bcrypt round limit belongs to opening, so a
// key of any round count can still be listed and told encrypted. Errors are
// the library descriptions the parser puts after "私鑰格式錯誤：".

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/result.h"
#include "base/secret_buffer.h"
#include "keys/key_pair.h"

namespace tarnwick::keys {

// A key of a kind the container can hold but the agent does not use (DSA, the
// security-key kinds): only its SSH algorithm name is kept.
struct UnsupportedKeyKind {
  std::string algorithm;
};
using OpenedKey = std::variant<PrivateKeyRecord, UnsupportedKeyKind>;

// Why a key could not be opened: a library description, and whether the fault
// lies in the key pair itself.
struct OpenFault {
  OpenFault(std::string text, bool key_pair = false) : description(std::move(text)), damaged_key_pair(key_pair) {}

  std::string description;
  // The private half does not give the key's own public half (an ECDSA scalar
  // that is not its point's, an Ed25519 seed that is not its public key's).
  // The section read cleanly behind matching check numbers, so for an
  // encrypted key the passphrase was right: the key itself is damaged.
  bool damaged_key_pair;
};

// The most bcrypt rounds an encrypted key may ask for. Each round costs a few
// milliseconds on every unlock and the count is the file's to choose: a key
// from a shared vault announcing 2^32 - 1 rounds would keep the program busy
// for months. ssh-keygen writes 16 unless told otherwise, and the -a values
// people use reach a few hundred; 1024 rounds already take several seconds.
inline constexpr std::uint32_t kMaxBcryptRounds = 1024;

class OpenSshPrivateKey {
 public:
  bool is_encrypted() const { return cipher_ != "none"; }
  const std::string& cipher() const { return cipher_; }
  const Bytes& public_blob() const { return public_blob_; }
  // The comment is known without a passphrase only for unencrypted keys.
  std::string comment_if_readable() const;

  // Fails, at once, when opening would take more than kMaxBcryptRounds
  // rounds of key derivation; no passphrase mends that. Unencrypted keys pass.
  Status check_bcrypt_rounds() const;

  // Unencrypted: reads the private section (a passphrase is not needed).
  // Encrypted: the round limit above, then bcrypt_pbkdf with the file's salt
  // and rounds, then the file's cipher; any fault (too many rounds, wrong
  // passphrase, damage, check numbers, a public key that differs from the
  // stored one, a damaged key pair) is an error.
  std::expected<OpenedKey, OpenFault> open(ByteView passphrase) const;

 private:
  friend Result<OpenSshPrivateKey> read_openssh_private_key(std::string_view text);
  std::string cipher_;
  std::string kdf_name_;
  Bytes kdf_options_;
  Bytes public_blob_;
  SecretBuffer private_section_;  // still encrypted when cipher_ != "none"
  Bytes auth_tag_;                // what follows the private section: the tag of an AEAD cipher
};

Result<OpenSshPrivateKey> read_openssh_private_key(std::string_view text);

}  // namespace tarnwick::keys
