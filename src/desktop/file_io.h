#pragma once
// Whole-file reading for the SSH file commands. The bytes land in wiping
// memory, since the files read are often private keys.

#include <cstddef>
#include <expected>
#include <string>

#include "base/secret_buffer.h"

namespace tarnwick::desktop {

// Reads the file at `path` (following links). Fails with the errno value;
// a file longer than `limit` bytes fails with EFBIG.
std::expected<SecretBuffer, int> read_whole_file(const std::string& path,
                                                 std::size_t limit = std::size_t(-1));

}  // namespace tarnwick::desktop
