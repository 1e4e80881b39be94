// Times one vault_ssh_dir_read, with the JSON answer the page gets, over the
// folders that once cost the most, and prints how far the process's peak
// memory (VmHWM) grew. The goals: at most 2 s and 64 MiB for each folder.
//
//   ssh_dir_read_bench [links]
// Folders: `links` (default 8000) hard links to one 64 KiB key file; as many
// distinct 64 KiB key files (beyond the read bound); and 300 small real keys
// with their ".pub" files, which must all be listed.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "desktop/command_records.h"
#include "desktop/ssh_dir_reader.h"
#include "tests/support/files.h"
#include "tests/support/proc_files.h"
#include "tests/support/temp_folder.h"

namespace {

using tarnwick::testing::TempFolder;
using tarnwick::testing::write_file;
using Clock = std::chrono::steady_clock;

constexpr double kGoalSeconds = 2.0;
constexpr long kGoalKib = 64 * 1024;

long peak_kib() { return std::atol(tarnwick::testing::status_field(::getpid(), "VmHWM").c_str()); }

std::string fixture(const std::string& name) {
  return tarnwick::testing::read_file(tarnwick::testing::fixtures_folder() / name);
}

// Runs the read once over a fresh folder made by `fill`; true when it met
// both goals.
bool measure(const char* name, const std::function<void(const std::string& folder)>& fill) {
  TempFolder home;
  const std::string folder = home / ".ssh";
  ::mkdir(folder.c_str(), 0700);
  fill(folder);
  const long before = peak_kib();
  const auto start = Clock::now();
  const auto records = tarnwick::desktop::vault_ssh_dir_read([&] { return home.path(); });
  std::size_t answer_bytes = 0;
  if (records)
    answer_bytes = tarnwick::desktop::to_json_text(std::span<const tarnwick::desktop::SshKeyFile>(*records)).size();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long grown = peak_kib() - before;
  const bool met = seconds <= kGoalSeconds && grown <= kGoalKib;
  std::printf(
      "%-40s %8.3f s  peak +%7ld KiB  %s  %s\n", name, seconds, grown,
      records
          ? (std::to_string(records->size()) + " records, " + std::to_string(answer_bytes) + " bytes of JSON").c_str()
          : ("fails: " + records.error()).c_str(),
      met ? "ok" : "MISSED");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  const int links = argc > 1 ? std::atoi(argv[1]) : 8000;
  const std::string key = fixture("openssh-ed25519");
  const std::string large_key = key + std::string(tarnwick::desktop::kSshKeyFileLimit - key.size(), '\n');
  bool met = true;
  met &= measure("hard links to one 64 KiB key", [&](const std::string& folder) {
    write_file(folder + "/id_ed25519", large_key);
    for (int i = 0; i < links; ++i) {
      (void)::link((folder + "/id_ed25519").c_str(), (folder + "/link-" + std::to_string(i)).c_str());
    }
  });
  met &= measure("distinct 64 KiB keys", [&](const std::string& folder) {
    for (int i = 0; i < links; ++i) write_file(folder + "/key-" + std::to_string(i), large_key);
  });
  met &= measure("300 small keys with .pub files", [&](const std::string& folder) {
    const std::string pub = fixture("openssh-ed25519.pub");
    for (int i = 0; i < 300; ++i) {
      write_file(folder + "/id-" + std::to_string(i), key);
      write_file(folder + "/id-" + std::to_string(i) + ".pub", pub);
    }
  });
  return met ? 0 : 1;
}
