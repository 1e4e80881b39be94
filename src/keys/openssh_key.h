#pragma once
// The OpenSSH private-key container ("openssh-key-v1", exactly one key), read
// under the strict armour rules: label "OPENSSH PRIVATE KEY", Base64 lines of
// exactly 70 characters except the last, CR LF accepted. Errors are the
// library descriptions the parser puts after "私鑰格式錯誤：".

#include <string>
#include <string_view>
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

class OpenSshPrivateKey {
 public:
  bool is_encrypted() const { return cipher_ != "none"; }
  const std::string& cipher() const { return cipher_; }
  const Bytes& public_blob() const { return public_blob_; }
  // The comment is known without a passphrase only for unencrypted keys.
  std::string comment_if_readable() const;

  // Unencrypted: reads the private section (a passphrase is not needed).
  // Encrypted: bcrypt_pbkdf with the file's salt and rounds, then the file's
  // cipher; any fault (wrong passphrase, damage, check numbers, a public key
  // that differs from the stored one) is an error.
  Result<OpenedKey> open(ByteView passphrase) const;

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
