#pragma once
// Test support: an OpenSSH private-key container taken apart into its fields,
// to be changed and put together again, so that tests can make the damaged
// and hostile keys no tool writes.

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/wire.h"

namespace tarnwick::testing {

struct Container {
  Bytes magic;
  std::string cipher, kdf;
  Bytes kdf_options;
  std::uint32_t key_count = 0;
  Bytes public_blob;
  Bytes private_section;
  Bytes after;  // tag, or trailing data

  static Container of(const std::string& text) {
    std::string body;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.starts_with("-----")) body += line;
    }
    const auto bytes = base64_decode_strict(body);
    EXPECT_TRUE(bytes);
    WireReader reader(bytes->bytes());
    Container c;
    auto raw = [](ByteView v) { return Bytes(v.begin(), v.end()); };
    c.magic = raw(*reader.raw(15));
    c.cipher = std::string(*reader.text());
    c.kdf = std::string(*reader.text());
    c.kdf_options = raw(*reader.string());
    c.key_count = *reader.u32();
    c.public_blob = raw(*reader.string());
    c.private_section = raw(*reader.string());
    c.after = raw(reader.rest());
    return c;
  }

  Bytes bytes() const {
    Bytes out;
    WireWriter<Bytes> w(out);
    w.raw(magic);
    w.string(cipher);
    w.string(kdf);
    w.string(kdf_options);
    w.u32(key_count);
    w.string(public_blob);
    w.string(private_section);
    w.raw(after);
    return out;
  }

  std::string text() const { return armour(bytes()); }

  // Where `text` first occurs in `bytes` (a field of the container); the size
  // of `bytes` when it does not.
  static std::size_t offset_of(const Bytes& bytes, std::string_view text) {
    return static_cast<std::size_t>(std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) - bytes.begin());
  }

  // Sets the bcrypt rounds of an encrypted key (the last field of its options).
  void set_rounds(std::uint32_t rounds) {
    Bytes count;
    WireWriter<Bytes>(count).u32(rounds);
    std::copy(count.begin(), count.end(), kdf_options.end() - 4);
  }

  static std::string armour(ByteView bytes) {
    const std::string body = base64_encode(bytes);
    std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (std::size_t i = 0; i < body.size(); i += 70) out += body.substr(i, 70) + "\n";
    return out + "-----END OPENSSH PRIVATE KEY-----";
  }
};

}  // namespace tarnwick::testing
