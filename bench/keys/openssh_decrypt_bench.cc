// Times opening an encrypted OpenSSH key (read, bcrypt key derivation,
// decryption, key check) against `ssh-keygen -y` doing the same for the same
// file in the same run, and prints the ratio. The goal is at most 0.6.
//
//   openssh_decrypt_bench [key file] [runs]
// Default: the 16-round aes256-ctr Ed25519 fixture, 15 runs. Passphrase:
// "correct horse".

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "keys/openssh_key.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPassphrase = "correct horse";

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool open_with_tarnwick(const std::string& text) {
  auto key = tarnwick::keys::read_openssh_private_key(tarnwick::trim_unicode_whitespace(text));
  if (!key) return false;
  auto opened = key->open(tarnwick::as_bytes(kPassphrase));
  return opened.has_value();
}

bool open_with_ssh_keygen(const std::string& path) {
  using tarnwick::testing::Stream;
  return tarnwick::testing::run_command({"ssh-keygen", "-y", "-P", kPassphrase, "-f", path},
                                        {.in = Stream::kNull, .out = Stream::kNull, .err = Stream::kNull})
             .exit_code() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path source =
      argc > 1 ? std::filesystem::path(argv[1]) : tarnwick::testing::fixture_path("openssh-ed25519-enc-default-rounds");
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;

  const std::string text = tarnwick::testing::read_file(source);
  if (text.empty()) {
    std::printf("cannot read %s\n", source.c_str());
    return 1;
  }
  // ssh-keygen refuses a private key file that others can read; a checkout
  // does not keep the fixture's mode, so it gets a private copy.
  char folder[] = "/tmp/openssh-decrypt-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  const std::filesystem::path copy = std::filesystem::path(folder) / "key";
  std::filesystem::copy_file(source, copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  std::vector<double> ours, theirs;
  bool ok = open_with_tarnwick(text) && open_with_ssh_keygen(copy);  // warm caches once
  for (int i = 0; ok && i < runs; ++i) {
    auto start = Clock::now();
    ok = open_with_tarnwick(text);
    ours.push_back(milliseconds(Clock::now() - start));
    start = Clock::now();
    ok = ok && open_with_ssh_keygen(copy);
    theirs.push_back(milliseconds(Clock::now() - start));
  }
  std::filesystem::remove_all(folder);
  if (!ok) {
    std::printf("opening %s failed\n", source.c_str());
    return 1;
  }

  const double our_median = median(ours), their_median = median(theirs);
  const double ratio = our_median / their_median;
  std::printf("key:         %s\n", source.c_str());
  std::printf("runs:        %d\n", runs);
  std::printf("tarnwick:    median %.2f ms (min %.2f)\n", our_median, *std::min_element(ours.begin(), ours.end()));
  std::printf("ssh-keygen:  median %.2f ms (min %.2f)\n", their_median,
              *std::min_element(theirs.begin(), theirs.end()));
  std::printf("ratio:       %.2f (goal <= 0.60): %s\n", ratio, ratio <= 0.6 ? "met" : "NOT met");
  return 0;
}
