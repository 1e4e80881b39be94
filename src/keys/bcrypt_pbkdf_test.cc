#include "keys/bcrypt_pbkdf.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarnwick::keys {
namespace {

std::string hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

struct Vector {
  std::string_view passphrase;
  std::string_view salt;
  std::uint32_t rounds;
  std::string_view key_hex;
};

// The OpenBSD regression vectors, as other implementations publish them.
// Embedded NULs are part of the inputs, hence the explicit lengths.
const Vector kVectors[] = {
    {{"password", 8}, {"salt", 4}, 4, "5bbf0cc293587f1c3635555c27796598d47e579071bf427e9d8fbe842aba34d9"},
    {{"password", 8}, {"\0", 1}, 4, "c12b566235eee04c212598970a579a67"},
    {{"\0", 1}, {"salt", 4}, 4, "6051be18c2f4f82cbf0efee5471b4bb9"},
    {{"password\0", 9}, {"salt\0", 5}, 4, "7410e44cf4fa07bfaac8a928b1727fac001375e7bf7384370f48efd121743050"},
    {{"pass\0wor", 8}, {"sa\0l", 4}, 4, "c2bffd9db38f6569efef4372f4de83c0"},
    {{"pass\0word", 9}, {"sa\0lt", 5}, 4, "4ba4ac3925c0e8d7f0cdb6bb1684a56f"},
    // 64 bytes: two blocks, derived on two threads and interleaved.
    {{"password", 8},
     {"salt", 4},
     8,
     "e1367ec5151a33faac4cc1c144cd23fa15d5548493ecc99b9b5d9c0d3b27bec76227ea66088b849b20ab7aa478010246e"
     "74bba51723fefa9f9474d6508845e8d"},
    {{"password", 8}, {"salt", 4}, 42, "833cf0dcf56db65608e8f0dc0ce882bd"},
    {"Lorem ipsum dolor sit amet, consectetur adipisicing elit, sed do eiusmod tempor incididunt ut "
     "labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris "
     "nisi ut aliquip ex ea commodo consequat. Duis aute irure dolor in reprehenderit in voluptate velit "
     "esse cillum dolore eu fugiat nulla pariatur. Excepteur sint occaecat cupidatat non proident, sunt in "
     "culpa qui officia deserunt mollit anim id est laborum.",
     {"salis\0", 6},
     8,
     "10978b07253df57f71a162eb0e8ad30a"},
};

TEST(BcryptPbkdf, MatchesPublishedVectors) {
  for (const Vector& v : kVectors) {
    const auto key = bcrypt_pbkdf(as_bytes(v.passphrase), as_bytes(v.salt), v.rounds, v.key_hex.size() / 2);
    ASSERT_TRUE(key.has_value()) << v.key_hex;
    EXPECT_EQ(hex(key->bytes()), v.key_hex);
  }
}

TEST(BcryptPbkdf, ShorterKeyIsNotAPrefixOfALongerOne) {
  // The blocks are spread over the key, so the first 16 bytes of a 48-byte
  // key come from both blocks, unlike a 16-byte key that has only one.
  const auto short_key = bcrypt_pbkdf(as_bytes("password"), as_bytes("salt"), 4, 16);
  const auto long_key = bcrypt_pbkdf(as_bytes("password"), as_bytes("salt"), 4, 48);
  ASSERT_TRUE(short_key && long_key);
  EXPECT_NE(hex(short_key->bytes()), hex(long_key->bytes().first(16)));
  // Every second byte of the long key is the start of the first block.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ((*long_key)[2 * i], (*short_key)[i]);
}

TEST(BcryptPbkdf, RefusesOutOfRangeArguments) {
  EXPECT_FALSE(bcrypt_pbkdf(as_bytes(""), as_bytes("salt"), 4, 32));
  EXPECT_FALSE(bcrypt_pbkdf(as_bytes("password"), as_bytes(""), 4, 32));
  EXPECT_FALSE(bcrypt_pbkdf(as_bytes("password"), as_bytes("salt"), 0, 32));
  EXPECT_FALSE(bcrypt_pbkdf(as_bytes("password"), as_bytes("salt"), 4, 0));
  EXPECT_FALSE(bcrypt_pbkdf(as_bytes("password"), as_bytes("salt"), 4, 1025));
  EXPECT_TRUE(bcrypt_pbkdf(as_bytes("password"), as_bytes("salt"), 1, 1024));
}

}  // namespace
}  // namespace tarnwick::keys
