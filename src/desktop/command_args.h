#pragma once
// Argument decoding of the native commands: from the raw JSON text of a call's
// arguments object to the values each command body takes.
//
// The first argument that cannot be taken (in the order each command lists
// them) ends decoding with
//   "invalid args `<key>` for command `<command>`: <reason>".
// The text is read by the wiping JSON reader (desktop/wiping_json_reader.h),
// so key texts and passphrases go straight from the lexer into SecretBuffers;
// the partly decoded records are wiped as well, also when decoding stops
// part-way. Top-level keys given twice: the last one counts. A field given
// twice inside a record is refused. Arguments that nest deeper than
// shell::kMaxArgumentNesting are refused while reading, whatever the command.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "desktop/command_records.h"
#include "keys/key_input.h"

namespace tarnwick::desktop {

// vault_agent_set: "keys", a list of KeyInput records (objects, or arrays of
// three to five elements: id, name, private_key, passphrase, confirm).
Result<std::vector<keys::KeyInput>> decode_vault_agent_set_args(std::string_view args_json);

// vault_lock_on_sleep: "enabled".
Result<bool> decode_vault_lock_on_sleep_args(std::string_view args_json);

struct SshConfigWriteArgs {
  std::string config;
  std::vector<PublicKeyFile> public_keys;
  std::string known_hosts;  // null or absent: empty
};
// vault_ssh_config_write: "config", "publicKeys", "knownHosts".
Result<SshConfigWriteArgs> decode_vault_ssh_config_write_args(std::string_view args_json);

// vault_open_terminal: "alias".
Result<std::string> decode_vault_open_terminal_args(std::string_view args_json);

}  // namespace tarnwick::desktop
