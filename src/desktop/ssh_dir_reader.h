#pragma once
// vault_ssh_dir_read: lists the private-key files of the user's SSH folder for
// import into the vault. Changes nothing on disk.

#include <vector>

#include "base/result.h"
#include "desktop/command_records.h"
#include "desktop/ssh_config_writer.h"

namespace tarnwick::desktop {

// Largest file read (a private key or its ".pub" file), in bytes.
inline constexpr std::size_t kSshKeyFileLimit = 65536;

// One record per file of "~/.ssh" that holds a private key, sorted by file
// name (byte order). A folder that cannot be listed gives an empty list; a
// file that cannot be read or parsed is left out. Fails only without a home
// folder.
Result<std::vector<SshKeyFile>> vault_ssh_dir_read(const HomeFolderLookup& find_home = find_home_folder);

}  // namespace tarnwick::desktop
