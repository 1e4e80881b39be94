#pragma once
// File reading and writing for the SSH file commands. Read bytes land in
// wiping memory, since the files read are often private keys.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret_buffer.h"

namespace tarnwick::desktop {

// Reads the file at `path` (following links). Fails with the errno value;
// a file longer than `limit` bytes fails with EFBIG.
std::expected<SecretBuffer, int> read_whole_file(const std::string& path, std::size_t limit = std::size_t(-1));

// Reads the file at `path` (following links) only when it is a regular file
// of at most `limit` bytes. It is opened non-blocking and judged by what was
// opened, so a FIFO, a device such as /dev/zero or a folder answers at once,
// failing with EINVAL, and a longer file fails with EFBIG before a byte is read.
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
