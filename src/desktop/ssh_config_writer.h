#pragma once
// vault_ssh_config_write: makes the user's SSH client use the vault's hosts
// and the agent's keys. Writes "~/.ssh/tarnwick_config" (the managed
// configuration), one public key file per host in "~/.tarnwick/keys", the
// known-hosts file "~/.tarnwick/known_hosts", and once a header with an
// Include line at the top of "~/.ssh/config". Every file is replaced
// atomically (write_file_atomically) and is private (mode 0600) from the
// moment it is created. The two configuration files are written through a
// symbolic link, so that one kept in a dotfiles folder stays a link; they are
// used only when they are regular files (or absent), and "~/.ssh/config" only
// up to kUserConfigLimit bytes; otherwise the command fails before it writes
// anything, with a text that names the file.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/home_folder.h"
#include "base/result.h"
#include "desktop/command_records.h"
#include "desktop/file_io.h"

namespace tarnwick::desktop {

// The three lines (the last one empty) put in front of "~/.ssh/config". It
// names the managed file with "~/.ssh/" whatever the real home folder is.
inline constexpr std::string_view ssh_config_header =
    "# Tarnwick保險箱的 SSH 主機（自動產生的檔案，這一行請保留在最上面）\n"
    "Include ~/.ssh/tarnwick_config\n"
    "\n";

// Largest "~/.ssh/config" read, far above any real configuration: it is read
// whole and written again behind the header.
inline constexpr std::size_t kUserConfigLimit = std::size_t(8) << 20;

using HomeFolderLookup = std::function<std::optional<std::string>()>;

// When nothing exists at `path` (following links), creates the folder and its
// missing parents and sets the folder itself to mode 0700. Anything already
// there is left as it is.
Status ensure_private_dir(const std::string& path);

// 1 to 64 bytes of ASCII letters, digits, '-', '.' and '_', not starting with '-'.
bool is_valid_host_alias(std::string_view alias);

// The lines of `text` (ending at "\n", a "\r" before it belonging to the line
// end), each trimmed of white space, without the empty ones.
std::vector<std::string_view> non_empty_trimmed_lines(std::string_view text);

// True when a line starts with "@" or is not exactly three fields separated
// by runs of white space.
bool known_hosts_lines_invalid(std::span<const std::string_view> lines);

// True when some trimmed line starts with "include" in any ASCII case and
// contains "tarnwick_config".
bool ssh_config_has_include(std::string_view text);

// The command, with its decoded arguments. Stops at the first failure and
// leaves what was written before it.
Result<SshConfigWriteResult> vault_ssh_config_write(std::string_view config, std::span<const PublicKeyFile> public_keys,
                                                    std::string_view known_hosts,
                                                    const HomeFolderLookup& find_home = find_home_folder);

}  // namespace tarnwick::desktop
