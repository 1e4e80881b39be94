#pragma once
// Test support: reading and writing whole files, and the fixture folders
// under tests/fixtures.

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::testing {

// A file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// A file's bytes; throws std::runtime_error when it cannot be read, for tests
// where a missing file is the fault.
std::string read_existing_file(const std::filesystem::path& path);

// Replaces the file's contents; throws std::runtime_error when it cannot.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// True when anything (a dangling link too) is at `path`.
bool exists(const std::filesystem::path& path);

// Permission bits, or -1 when nothing is there. Links are not followed.
int mode_of(const std::filesystem::path& path);

// tests/fixtures/<folder> of the source tree.
std::filesystem::path fixtures_folder(std::string_view folder = "keys");

// A file of tests/fixtures/<folder>.
std::filesystem::path fixture_path(std::string_view name, std::string_view folder = "keys");

}  // namespace tarnwick::testing
