#pragma once
// File reading and writing for the SSH file commands. Read bytes land in
// wiping memory, since the files read are often private keys.

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret_buffer.h"

namespace tarnwick::desktop {

// The error read_regular_file and stat_regular_file give for anything but a
// regular file: a FIFO, a device, a socket, a folder.
inline constexpr int kNotRegularFile = EINVAL;

// What is at `path` (following links) when it is a regular file. Opens
// nothing. Fails with kNotRegularFile for anything else, with the errno of
// stat when nothing can be looked at (ENOENT when nothing is there).
std::expected<struct stat, int> stat_regular_file(const std::string& path);

// Reads the file at `path` (following links) only when it is a regular file
// of at most `limit` bytes. Every file read by name from the user's folders
// goes through here: any of them may have been replaced by something that
// blocks or never ends. Nothing but a regular file is opened (opening a
// device can act, and opening a FIFO can wait), the open does not wait
// either, and what was opened is judged again. Fails with kNotRegularFile
// for anything but a regular file, with EFBIG for a longer file before a
// byte is read, else with the errno value.
std::expected<SecretBuffer, int> read_regular_file(const std::string& path, std::size_t limit);

// "dir/name.ext" -> "dir/name.tarnwick-tmp"; a name without an extension (no
// dot, or only a leading one) gets ".tarnwick-tmp" appended.
std::string staging_path(std::string_view path);

// Replaces the file at `path` with `bytes`, so that readers and a crash see
// either the old or the new file. The bytes go to a staging file beside it
// (see staging_path): whatever stale entry has that name is removed first
// (a planted link is removed, never followed), the staging file is created
// afresh with mode 0600, written, synced and renamed over `path` (replacing a
// file or a symbolic link of that name), and the folder is synced. On failure
// `path` is unchanged, no staging file stays behind, and the error is the
// file-system error text.
Status write_file_atomically(const std::string& path, std::string_view bytes);

// The file a write to `path` should replace so that a symbolic link there
// stays a link: the link's final target (an absolute path) when `path` is a
// link, else `path` itself. A link that leads nowhere (dangling, or a loop)
// fails with the file-system error text that reading it gives.
Result<std::string> write_target_through_links(const std::string& path);

}  // namespace tarnwick::desktop
