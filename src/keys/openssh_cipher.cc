#include "keys/openssh_cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <climits>
#include <memory>

namespace tarnwick::keys {
namespace {

constexpr OpenSshCipher kCiphers[] = {
    {"none", CipherMode::kNone, 8, 0, 0, 0},
    {"aes128-cbc", CipherMode::kCbc, 16, 16, 16, 0},
    {"aes192-cbc", CipherMode::kCbc, 16, 24, 16, 0},
    {"aes256-cbc", CipherMode::kCbc, 16, 32, 16, 0},
    {"aes128-ctr", CipherMode::kCtr, 16, 16, 16, 0},
    {"aes192-ctr", CipherMode::kCtr, 16, 24, 16, 0},
    {"aes256-ctr", CipherMode::kCtr, 16, 32, 16, 0},
    {"aes128-gcm@openssh.com", CipherMode::kGcm, 16, 16, 12, 16},
    {"aes256-gcm@openssh.com", CipherMode::kGcm, 16, 32, 12, 16},
    // 64 bytes of key: the first half for the payload, the second for the
    // packet length of the transport, unused here.
    {"chacha20-poly1305@openssh.com", CipherMode::kChaCha20Poly1305, 8, 64, 0, 16},
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct MacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

const EVP_CIPHER* aes_cipher(const OpenSshCipher& cipher) {
  switch (cipher.mode) {
    case CipherMode::kCbc:
      return cipher.key_length == 16   ? EVP_aes_128_cbc()
             : cipher.key_length == 24 ? EVP_aes_192_cbc()
                                       : EVP_aes_256_cbc();
    case CipherMode::kCtr:
      return cipher.key_length == 16   ? EVP_aes_128_ctr()
             : cipher.key_length == 24 ? EVP_aes_192_ctr()
                                       : EVP_aes_256_ctr();
    case CipherMode::kGcm:
      return cipher.key_length == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

// One pass of `evp` over `in` into `out` (same length), no padding; for GCM
// the expected tag is set first and checked by the final step.
bool run_cipher(const EVP_CIPHER* evp, const std::uint8_t* key, const std::uint8_t* iv, ByteView in, std::uint8_t* out,
                ByteView gcm_tag = {}) {
  if (evp == nullptr || in.size() > INT_MAX) return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), evp, nullptr, key, iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return false;
  }
  if (!gcm_tag.empty() && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(gcm_tag.size()),
                                              const_cast<std::uint8_t*>(gcm_tag.data())) != 1) {
    return false;
  }
  int written = 0;
  int final_written = 0;
  if (EVP_DecryptUpdate(ctx.get(), out, &written, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + written, &final_written) != 1) {
    return false;
  }
  return static_cast<std::size_t>(written + final_written) == in.size();
}

bool poly1305(const std::uint8_t* key, ByteView message, std::uint8_t (&tag)[16]) {
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "POLY1305", nullptr));
  if (!mac) return false;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
  std::size_t length = 0;
  return ctx && EVP_MAC_init(ctx.get(), key, 32, nullptr) == 1 &&
         EVP_MAC_update(ctx.get(), message.data(), message.size()) == 1 &&
         EVP_MAC_final(ctx.get(), tag, &length, sizeof tag) == 1 && length == sizeof tag;
}

// OpenSSH's ChaCha20-Poly1305 at sequence number 0 with no associated data:
// the original ChaCha20 (64-bit counter, 64-bit nonce) under the first 32 key
// bytes; block 0 gives the Poly1305 key, the payload starts at block 1. The
// 16-byte IV of OpenSSL's ChaCha20 is the 32-bit little-endian counter and a
// 96-bit nonce, which covers the 64-bit counter's low word, its high word and
// the 64-bit nonce in that order.
std::optional<SecretBuffer> chacha20_poly1305_decrypt(ByteView key, ByteView ciphertext, ByteView tag) {
  std::array<std::uint8_t, 16> iv{};  // counter 0, sequence number 0
  SecretBuffer poly_key(64);
  const SecretBuffer zeros(64);
  if (!run_cipher(EVP_chacha20(), key.data(), iv.data(), zeros.bytes(), poly_key.data())) {
    return std::nullopt;
  }
  std::uint8_t expected[16];
  const bool mac_ok = poly1305(poly_key.data(), ciphertext, expected);
  const bool tag_ok = mac_ok && CRYPTO_memcmp(expected, tag.data(), sizeof expected) == 0;
  OPENSSL_cleanse(expected, sizeof expected);
  if (!tag_ok) return std::nullopt;

  iv[0] = 1;  // counter 1
  SecretBuffer plain(ciphertext.size());
  if (!run_cipher(EVP_chacha20(), key.data(), iv.data(), ciphertext, plain.data())) return std::nullopt;
  return plain;
}

}  // namespace

const OpenSshCipher* find_openssh_cipher(std::string_view name) {
  for (const OpenSshCipher& cipher : kCiphers) {
    if (cipher.name == name) return &cipher;
  }
  return nullptr;
}

std::optional<SecretBuffer> openssh_decrypt(const OpenSshCipher& cipher, ByteView key_and_iv, ByteView ciphertext,
                                            ByteView tag) {
  if (key_and_iv.size() != cipher.key_length + cipher.iv_length || tag.size() != cipher.tag_length ||
      ciphertext.empty() || ciphertext.size() % cipher.block_size != 0) {
    return std::nullopt;
  }
  const ByteView key = key_and_iv.first(cipher.key_length);
  const ByteView iv = key_and_iv.subspan(cipher.key_length);
  switch (cipher.mode) {
    case CipherMode::kNone:
      return SecretBuffer(ciphertext);
    case CipherMode::kChaCha20Poly1305:
      return chacha20_poly1305_decrypt(key, ciphertext, tag);
    case CipherMode::kCbc:
    case CipherMode::kCtr:
    case CipherMode::kGcm: {
      SecretBuffer plain(ciphertext.size());
      if (!run_cipher(aes_cipher(cipher), key.data(), iv.data(), ciphertext, plain.data(), tag)) {
        return std::nullopt;
      }
      return plain;
    }
  }
  return std::nullopt;
}

}  // namespace tarnwick::keys
