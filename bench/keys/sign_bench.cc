// Signatures per second of sign_with_loaded_key for each key kind, with the
// fixture keys, over a 160-byte message (about the size of an SSH user
// authentication request). Each key is loaded once, as in the agent: its
// OpenSSL key is built (and an RSA key checked) at load, not per signature.
//
//   sign_bench [seconds per kind]       (default 1)
// Output: one line per kind, "<kind> <signatures per second>", then the cost
// of OpenSSL's own RSA key check, which the loader does not run (it tests the
// primes, many times the cost of a signature).

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "keys/signer.h"
#include "tests/support/files.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarnwick::Bytes;
using tarnwick::SecretBuffer;
using namespace tarnwick::keys;

using tarnwick::testing::fixture_path;
using tarnwick::testing::read_existing_file;

LoadedKey load(const char* name) {
  KeyInput input{"bench", name, SecretBuffer(read_existing_file(fixture_path(name))), std::nullopt, false};
  auto key = parse_private_key(input);
  if (!key) {
    std::fprintf(stdout, "cannot load %s: %s\n", name, key.error().c_str());
    std::exit(1);
  }
  return std::move(*key);
}

template <class Operation>
double rate(double seconds, Operation operation) {
  operation();  // warm up
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  long count = 0;
  while (Clock::now() < until) {
    for (int i = 0; i < 8; ++i) operation();
    count += 8;
  }
  return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const Bytes message(160, 0x5A);
  struct Kind {
    const char* name;
    const char* fixture;
    std::uint32_t flags;
  };
  const Kind kinds[] = {
      {"ed25519", "openssh-ed25519", 0},
      {"ecdsa-p256", "openssh-ecdsa256", 0},
      {"ecdsa-p384", "openssh-ecdsa384", 0},
      {"ecdsa-p521", "openssh-ecdsa521", 0},
      {"rsa2048-sha256", "openssh-rsa2048", kSignRsaSha256},
      {"rsa2048-sha512", "openssh-rsa2048", kSignRsaSha512},
      {"rsa3072-sha512", "openssh-rsa3072", kSignRsaSha512},
  };
  for (const Kind& kind : kinds) {
    const LoadedKey key = load(kind.fixture);
    bool ok = true;
    const double per_second = rate(seconds, [&] { ok = ok && sign_with_loaded_key(key, message, kind.flags); });
    if (!ok) {
      std::printf("%s signing failed\n", kind.name);
      return 1;
    }
    std::printf("%-16s %10.0f\n", kind.name, per_second);
  }

  // OpenSSL's RSA key check, for the record: it tests p and q for primality.
  EVP_PKEY* raw = nullptr;
  {
    const std::string pem = read_existing_file(fixture_path("pkcs8-rsa2048.pem"));
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    raw = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  if (raw != nullptr) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr);
    const double checks = rate(seconds, [&] { EVP_PKEY_pairwise_check(ctx); });
    std::printf("%-16s %10.0f   (OpenSSL EVP_PKEY_pairwise_check alone, not used)\n", "check-rsa2048", checks);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(raw);
  }
  return 0;
}
