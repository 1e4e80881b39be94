#include "keys/loaded_key.h"

#include <algorithm>
#include <utility>

#include "keys/signing_state.h"

namespace tarnwick::keys {

LoadedKey::LoadedKey(std::string id, std::string name, PrivateKeyRecord record, bool confirm)
    : id_(std::move(id)),
      name_(std::move(name)),
      record_(std::move(record)),
      blob_(public_key_blob(record_.pair)),
      fingerprint_(keys::fingerprint(blob_)),
      confirm_(confirm),
      signing_state_(SigningState::create(record_.pair)) {}

LoadedKey::~LoadedKey() = default;
LoadedKey::LoadedKey(LoadedKey&&) noexcept = default;
LoadedKey& LoadedKey::operator=(LoadedKey&&) noexcept = default;

std::optional<std::string> LoadedKey::public_key_line() const { return keys::public_key_line(blob_, record_.comment); }

bool LoadedKey::is(std::string_view id, ByteView blob) const { return id_ == id && std::ranges::equal(blob_, blob); }

}  // namespace tarnwick::keys
