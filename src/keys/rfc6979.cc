/*
 * Produces deterministic ECDSA nonces with an HMAC-DRBG. The constructor trims the group order to
 * ceil(qlen / 8) bytes, reduces the message hash below q, and seeds K and V with two keyed rounds.
 * next() chains V blocks until they hold qlen bits, truncates them with rfc6979_bits2int, and
 * accepts only values in [1, q). Every HMAC runs on the one mac_ context, re-keyed from k_ each
 * time. ok_ latches the first failure, after which every later next() returns nothing.
 */
#include "keys/rfc6979.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>

namespace tarnwick::keys {
namespace {

constexpr std::uint8_t kZero = 0x00;
constexpr std::uint8_t kOne = 0x01;

// Skips leading zero bytes, then counts the top byte's bits; {0x00,0x01,0x80} gives i=1,
// bits=(3-1-1)*8=8, plus 1 for 0x01, so 9. Empty or all-zero input gives 0.
std::size_t bit_length(ByteView number) {
  std::size_t i = 0;
  while (i < number.size() && number[i] == 0) ++i;
  if (i == number.size()) return 0;
  std::size_t bits = (number.size() - i - 1) * 8;
  for (std::uint8_t top = number[i]; top != 0; top >>= 1) ++bits;
  return bits;
}

// Big-endian comparison of two numbers of the same width.
bool less_than(ByteView a, ByteView b) { return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()); }

bool is_zero(ByteView a) {
  return std::all_of(a.begin(), a.end(), [](std::uint8_t byte) { return byte == 0; });
}

// a -= b, same width, a >= b.
void subtract(std::span<std::uint8_t> a, ByteView b) {
  int borrow = 0;
  for (std::size_t i = a.size(); i-- > 0;) {
    // A negative value borrows 256: 0x00 - 0x01 gives -1, borrow 1, stored byte 255.
    int value = int(a[i]) - int(b[i]) - borrow;
    borrow = value < 0 ? 1 : 0;
    a[i] = static_cast<std::uint8_t>(value + (borrow << 8));
  }
}

// Fetched once: fetching per HMAC costs more than the HMAC itself.
EVP_MAC* hmac_algorithm() {
  // The static is fetched once, so a failed fetch stays null and every constructor then fails.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  return mac;
}

}  // namespace

SecretBuffer rfc6979_bits2int(ByteView bits, std::size_t qlen) {
  const std::size_t out_size = (qlen + 7) / 8;
  const std::size_t blen = bits.size() * 8;
  SecretBuffer shifted(bits.size());
  // Shifting right by blen - qlen keeps the leftmost qlen bits. A 48-byte hash with qlen 256
  // shifts 128 bits, so bytes 0..31 land at 16..47.
  if (blen > qlen) {
    const std::size_t shift = blen - qlen;
    const std::size_t byte_shift = shift / 8;
    const unsigned bit_shift = shift % 8;
    for (std::size_t i = byte_shift; i < bits.size(); ++i) {
      const std::size_t from = i - byte_shift;
      unsigned value = bits[from] >> bit_shift;
      // Pulls the low bits of the preceding byte into this byte's top bits.
      if (bit_shift != 0 && from > 0) value |= (bits[from - 1] << (8 - bit_shift)) & 0xFF;
      shifted[i] = static_cast<std::uint8_t>(value);
    }
  } else {
    std::copy(bits.begin(), bits.end(), shifted.data());
  }
  SecretBuffer out(out_size);
  // The shifted value is below 2^qlen, so dropping the high bytes to reach out_size loses only
  // zeros; shorter input is left-padded.
  if (shifted.size() >= out_size) {
    std::copy(shifted.data() + shifted.size() - out_size, shifted.data() + shifted.size(), out.data());
  } else {
    std::copy(shifted.data(), shifted.data() + shifted.size(), out.data() + out_size - shifted.size());
  }
  return out;
}

Rfc6979Nonces::Rfc6979Nonces(const EVP_MD* md, ByteView order, ByteView private_key, ByteView message_hash) {
  qlen_ = bit_length(order);
  const std::size_t rlen_bytes = (qlen_ + 7) / 8;
  order_.assign(rlen_bytes, 0);
  // The bytes dropped here are leading zeros, since qlen ignored them.
  const ByteView order_digits = order.last(std::min(order.size(), rlen_bytes));
  std::copy(order_digits.begin(), order_digits.end(), order_.end() - order_digits.size());
  EVP_MAC* mac = hmac_algorithm();
  mac_ = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  // A failure here leaves ok_ false, so next() yields nothing.
  if (mac_ == nullptr || qlen_ == 0 || private_key.size() != rlen_bytes) {
    ok_ = false;
    return;
  }
  char* digest_name = const_cast<char*>(EVP_MD_get0_name(md));
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(mac_, params) != 1) {
    ok_ = false;
    return;
  }

  // bits2octets(h1): bits2int, then one subtraction reduces it modulo q.
  SecretBuffer h = rfc6979_bits2int(message_hash, qlen_);
  // One subtraction is enough because h < 2^qlen and q >= 2^(qlen-1), so h < 2q.
  if (!less_than(h.bytes(), order_)) subtract(h.bytes(), order_);

  const auto hlen = static_cast<std::size_t>(EVP_MD_get_size(md));
  v_ = SecretBuffer(hlen);
  std::fill(v_.data(), v_.data() + hlen, kOne);
  k_ = SecretBuffer(hlen);
  const ByteView zero(&kZero, 1), one(&kOne, 1);
  // Sets K = HMAC_K(V || 0x00 || x || h) and V = HMAC_K(V), then repeats with 0x01; && stops at
  // the first failure.
  ok_ = hmac_into(k_, v_.bytes(), zero, private_key, h.bytes()) && hmac_into(v_, v_.bytes()) &&
        hmac_into(k_, v_.bytes(), one, private_key, h.bytes()) && hmac_into(v_, v_.bytes());
}

Rfc6979Nonces::~Rfc6979Nonces() { EVP_MAC_CTX_free(mac_); }

bool Rfc6979Nonces::hmac_into(SecretBuffer& out, ByteView a, ByteView b, ByteView c, ByteView d) {
  // Keyed with the current k_, read before out, which may be k_ itself, is replaced.
  if (EVP_MAC_init(mac_, k_.data(), k_.size(), nullptr) != 1) return false;
  for (ByteView part : {a, b, c, d}) {
    if (!part.empty() && EVP_MAC_update(mac_, part.data(), part.size()) != 1) return false;
  }
  // The result goes into its own buffer, so when out is v_, the view a of v_ stays valid until it
  // is hashed.
  SecretBuffer result(static_cast<std::size_t>(EVP_MAX_MD_SIZE));
  std::size_t length = 0;
  if (EVP_MAC_final(mac_, result.data(), &length, result.size()) != 1) return false;
  result.resize(length);
  out = std::move(result);
  return true;
}

std::optional<SecretBuffer> Rfc6979Nonces::next() {
  const ByteView zero(&kZero, 1);
  // Calls after the first re-key first, so each gives a new candidate.
  if (!first_) ok_ = ok_ && hmac_into(k_, v_.bytes(), zero) && hmac_into(v_, v_.bytes());
  first_ = false;
  while (ok_) {
    SecretBuffer t;
    // With qlen 521 and SHA-512, this takes two blocks (1024 bits).
    while (t.size() * 8 < qlen_) {
      if (!hmac_into(v_, v_.bytes())) return std::nullopt;
      t.append(v_.bytes());
    }
    SecretBuffer candidate = rfc6979_bits2int(t.bytes(), qlen_);
    if (!is_zero(candidate.bytes()) && less_than(candidate.bytes(), order_)) return candidate;
    // A candidate of zero or not below q re-keys, and the loop draws again.
    ok_ = hmac_into(k_, v_.bytes(), zero) && hmac_into(v_, v_.bytes());
  }
  return std::nullopt;
}

}  // namespace tarnwick::keys
