#pragma once
// The records the native commands exchange with the front end, and their JSON
// form: members in declaration order, an optional member without a value left
// out (never written as null), compact output.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/secret_buffer.h"

namespace tarnwick::desktop {

// One answer element of vault_agent_set.
struct KeyLoadResult {
  std::string id;
  std::optional<std::string> fingerprint;
  std::optional<std::string> public_key;
  std::optional<std::string> error;
};

// One loaded key as the key store lists it.
struct KeySummary {
  std::string id;
  std::string name;
  std::string fingerprint;
};

// The answer of vault_agent_status; "key_count" is written as keys.size().
struct AgentStatus {
  bool running = false;
  std::string socket_path;
  std::vector<KeySummary> keys;
};

// One host's public key, argument record of vault_ssh_config_write.
struct PublicKeyFile {
  std::string alias;
  std::string public_key;
};

// The answer of vault_ssh_config_write.
struct SshConfigWriteResult {
  std::string path;
  bool include_added = false;
};

// One private-key file of the user's SSH folder. The key text is a secret.
struct SshKeyFile {
  std::string file;
  SecretBuffer private_key;
  std::optional<std::string> public_key;
  bool encrypted = false;
};

std::string to_json_text(std::span<const KeyLoadResult> results);
std::string to_json_text(const AgentStatus& status);
std::string to_json_text(const SshConfigWriteResult& result);
// The answer carries key texts, so the JSON text is built in wiping memory
// and handed over in a SecretBuffer.
SecretBuffer to_json_text(std::span<const SshKeyFile> files);

}  // namespace tarnwick::desktop
