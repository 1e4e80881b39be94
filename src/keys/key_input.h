#pragma once

#include <optional>
#include <string>

#include "base/secret_buffer.h"

namespace tarnwick::keys {

// One key handed over by the front end. The key text and the passphrase live
// in wiping buffers, so releasing a KeyInput wipes them.
struct KeyInput {
  std::string id;
  std::string name;
  SecretBuffer private_key;
  std::optional<SecretBuffer> passphrase;
  bool confirm = false;
};

}  // namespace tarnwick::keys
