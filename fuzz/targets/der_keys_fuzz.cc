// The DER key readers (PKCS#1, PKCS#8, SEC1) and the key pairs made of what
// they read, fed raw bytes so the fuzzer need not find the Base64 first.

#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "keys/pem_keys.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView der(data, size);
  for (auto reader : {keys::read_pkcs1_rsa, keys::read_pkcs8_rsa}) {
    if (auto numbers = reader(der)) (void)keys::rsa_key_pair(*numbers);
  }
  for (auto curve : {keys::Curve::kP256, keys::Curve::kP384}) {
    (void)keys::read_sec1_ec(der, curve);
    (void)keys::read_pkcs8_ec(der, curve);
  }
  (void)keys::read_ed25519_pkcs8(der);
  return 0;
}
