#pragma once
// vault_ssh_dir_read: lists the private-key files of the user's SSH folder for
// import into the vault. Changes nothing on disk.

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "desktop/command_records.h"
#include "desktop/ssh_config_writer.h"

namespace tarnwick::desktop {

// Largest file read (a private key or its ".pub" file), in bytes.
inline constexpr std::size_t kSshKeyFileLimit = 65536;

// The work of one call is bounded, whatever the folder holds: at most this
// many names are looked at, and at most this many bytes are read in all
// (key files, ".pub" files and files that turn out to hold no key). The
// answer goes whole to the page, so these bound it too. A folder beyond
// either bound fails the call with kSshFolderTooLarge rather than answer a
// list that silently leaves keys out. A few hundred real keys with their
// ".pub" files stay far below both.
inline constexpr std::size_t kSshFolderNameLimit = 16384;
inline constexpr std::size_t kSshFolderReadLimit = std::size_t(4) << 20;
inline constexpr std::string_view kSshFolderTooLarge =
    "SSH 資料夾裡的檔案太多，無法讀取：最多看 16384 個名稱、讀 4 MiB。請把不是金鑰的檔案移到別處再試。";

// One record per file of "~/.ssh" that holds a private key, sorted by file
// name (byte order). A file with several names (hard links, symbolic links
// into or within the folder) is one file: it is read once and listed once,
// under its own name rather than a symbolic link's, the first in byte order
// among equals. A folder that cannot be listed gives an empty list; a file
// that cannot be read or parsed is left out. Fails without a home folder and
// beyond the bounds above.
Result<std::vector<SshKeyFile>> vault_ssh_dir_read(const HomeFolderLookup& find_home = find_home_folder);

}  // namespace tarnwick::desktop
