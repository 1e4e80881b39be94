#pragma once
// LoadedKey: a parsed private key held by the agent, with its derived forms and
// whatever signing state is worth keeping ready between signatures.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/wire.h"
#include "keys/key_input.h"
#include "keys/key_pair.h"

namespace tarnwick::keys {

class SigningState;  // opaque, owned by the signer: the ready OpenSSL key

class LoadedKey {
 public:
  LoadedKey(std::string id, std::string name, PrivateKeyRecord record, bool confirm);
  ~LoadedKey();
  LoadedKey(LoadedKey&&) noexcept;
  LoadedKey& operator=(LoadedKey&&) noexcept;

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  const PrivateKeyRecord& record() const { return record_; }
  const Bytes& blob() const { return blob_; }
  const std::string& fingerprint() const { return fingerprint_; }
  bool confirm() const { return confirm_; }
  // The same key under the same id: what a sign request that waited for its
  // user may still use, and what a watch on a key waits to see gone.
  bool is(std::string_view id, ByteView blob) const;
  // The OpenSSH public-key line with the record's comment.
  std::optional<std::string> public_key_line() const;

  const SigningState* signing_state() const { return signing_state_.get(); }

 private:
  std::string id_;
  std::string name_;
  PrivateKeyRecord record_;
  Bytes blob_;
  std::string fingerprint_;
  bool confirm_;
  std::unique_ptr<SigningState> signing_state_;
};

// Turns one KeyInput into a LoadedKey, or into the user-facing error text.
Result<LoadedKey> parse_private_key(const KeyInput& input);

}  // namespace tarnwick::keys
