#include "keys/openssh_key.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "keys/bcrypt_pbkdf.h"
#include "keys/openssh_cipher.h"
#include "keys/pem_keys.h"

namespace tarnwick::keys {
namespace {

// Every way reading or opening a key can fail, and the one-line description
// each gets. Some descriptions carry a detail between prefix and suffix.
enum class Fault {
  kBeginBoundary,     // first line is not a begin line
  kEndBoundary,       // no end line, a wrong one, or anything after it
  kWrongLabel,        // a begin line with another label
  kHeaders,           // a "Name: value" line in the body
  kPemCharacters,     // a byte outside ASCII in the body
  kPemBase64,         // a wrong line width or a character outside the alphabet
  kPemBase64Length,   // a body whose length is not a multiple of 4
  kFormat,            // wrong magic, inconsistent cipher and kdf, bad padding or key fields
  kLength,            // a length past the end, a count other than one, a misaligned section
  kTrailingData,      // detail: the number of bytes left over
  kUnknownAlgorithm,  // a key type this reader does not know
  kUnsupported,       // detail: a cipher or key derivation that is not available
  kCrypto,            // key derivation or decryption failed, or the check numbers differ
  kPublicKey,         // a public key that is no key, or not the one the private half gives
  kCharacters,        // a comment that is not UTF-8
  kRounds,            // detail: the bcrypt rounds asked for, above kMaxBcryptRounds (opening only)
};

struct FaultText {
  Fault fault;
  std::string_view prefix;
  std::string_view suffix;
};

constexpr FaultText kFaultTexts[] = {
    {Fault::kBeginBoundary, "PEM error in pre-encapsulation boundary", ""},
    {Fault::kEndBoundary, "PEM error in post-encapsulation boundary", ""},
    {Fault::kWrongLabel, "unexpected PEM type label: expecting \"OPENSSH PRIVATE KEY\"", ""},
    {Fault::kHeaders, "PEM headers disallowed by RFC7468", ""},
    {Fault::kPemCharacters, "PEM character encoding error", ""},
    {Fault::kPemBase64, "PEM Base64 error: invalid Base64 encoding", ""},
    {Fault::kPemBase64Length, "PEM Base64 error: invalid Base64 length", ""},
    {Fault::kFormat, "format encoding error", ""},
    {Fault::kLength, "length invalid", ""},
    {Fault::kTrailingData, "unexpected trailing data at end of message (", " bytes)"},
    {Fault::kUnknownAlgorithm, "unknown algorithm", ""},
    {Fault::kUnsupported, "unsupported algorithm: ", ""},
    {Fault::kCrypto, "cryptographic error", ""},
    {Fault::kPublicKey, "public key is incorrect", ""},
    {Fault::kCharacters, "character encoding invalid", ""},
    {Fault::kRounds, "too many bcrypt rounds: ", ""},
};

std::unexpected<std::string> fault(Fault which, std::string_view detail = {}) {
  for (const FaultText& text : kFaultTexts) {
    if (text.fault == which) {
      std::string out(text.prefix);
      out += detail;
      out += text.suffix;
      return fail(std::move(out));
    }
  }
  return fail("format encoding error");
}

// A private half that does not give its own public half.
std::unexpected<OpenFault> key_pair_fault() {
  return std::unexpected<OpenFault>(OpenFault(fault(Fault::kPublicKey).error(), /*key_pair=*/true));
}

constexpr std::string_view kBeginLine = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEndLine = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::size_t kLineWidth = 70;
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};

// Lines end at a line feed, and a carriage return just before it is dropped.
// The container's own rule: a carriage return ending the last, unterminated
// line is dropped too, so a key pasted with CR LF endings but no final line
// end still reads (the lenient PEM and ssh_config splitters keep that CR).
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The strict armour: begin line, Base64 lines of exactly 70 characters but the
// last (1 to 70), end line, nothing else.
Result<SecretBuffer> decode_armour(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  if (lines.empty() || !lines.front().starts_with("-----BEGIN ") || !lines.front().ends_with("-----") ||
      lines.front().size() < 16) {
    return fault(Fault::kBeginBoundary);
  }
  if (lines.front() != kBeginLine) return fault(Fault::kWrongLabel);

  std::size_t end = 1;
  while (end < lines.size() && !lines[end].starts_with("-----")) ++end;
  if (end + 1 != lines.size() || lines[end] != kEndLine) return fault(Fault::kEndBoundary);

  // The Base64 of an unencrypted key is as secret as the key.
  SecretBuffer body;
  body.reserve((end - 1) * kLineWidth);
  for (std::size_t i = 1; i < end; ++i) {
    const std::string_view line = lines[i];
    if (line.find(':') != std::string_view::npos) return fault(Fault::kHeaders);
    if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      return fault(Fault::kPemCharacters);
    }
    const bool last = i + 1 == end;
    if (last ? (line.empty() || line.size() > kLineWidth) : line.size() != kLineWidth) {
      return fault(Fault::kPemBase64);
    }
    body.append(line);
  }
  std::optional<SecretBuffer> decoded = base64_decode_strict(body.view());
  if (!decoded) return fault(body.size() % 4 != 0 ? Fault::kPemBase64Length : Fault::kPemBase64);
  return std::move(*decoded);
}

// The key kinds the container can hold but the agent does not use, with the
// shape of their private fields (S: string, B: byte; upper case when the field
// is also part of the public key, in public-key order).
struct UnsupportedKind {
  std::string_view algorithm;
  std::string_view fields;
};
constexpr UnsupportedKind kUnsupportedKinds[] = {
    {"ssh-dss", "SSSSs"},                              // p, q, g, y, x
    {"sk-ssh-ed25519@openssh.com", "SSbss"},           // key, application, flags, handle, reserved
    {"sk-ecdsa-sha2-nistp256@openssh.com", "SSSbss"},  // curve, point, application, ...
};

struct EcdsaKind {
  std::string_view algorithm;
  std::string_view curve_name;
  Curve curve;
  std::size_t field_size;
};
constexpr EcdsaKind kEcdsaKinds[] = {
    {"ecdsa-sha2-nistp256", "nistp256", Curve::kP256, 32},
    {"ecdsa-sha2-nistp384", "nistp384", Curve::kP384, 48},
    {"ecdsa-sha2-nistp521", "nistp521", Curve::kP521, 66},
};

const UnsupportedKind* find_unsupported(std::string_view algorithm) {
  for (const auto& kind : kUnsupportedKinds) {
    if (kind.algorithm == algorithm) return &kind;
  }
  return nullptr;
}

const EcdsaKind* find_ecdsa(std::string_view algorithm) {
  for (const auto& kind : kEcdsaKinds) {
    if (kind.algorithm == algorithm) return &kind;
  }
  return nullptr;
}

Result<ByteView> read_string(WireReader& reader) {
  const auto value = reader.string();
  if (!value) return fault(Fault::kLength);
  return *value;
}

Result<RsaKeyPair> read_rsa(WireReader& reader) {
  RsaKeyPair pair;
  for (SecretBuffer* part : {&pair.n, &pair.e, &pair.d, &pair.iqmp, &pair.p, &pair.q}) {
    TARNWICK_ASSIGN_OR_RETURN(const ByteView value, read_string(reader));
    *part = SecretBuffer(value);
  }
  return pair;
}

std::expected<EcdsaKeyPair, OpenFault> read_ecdsa(WireReader& reader, const EcdsaKind& kind) {
  const auto curve_name = reader.text();
  const auto point = reader.string();
  const auto scalar = reader.mpint(kind.field_size);
  if (!curve_name || !point || (!scalar && scalar.error() == MpintFault::kTruncated)) return fault(Fault::kLength);
  if (*curve_name != kind.curve_name) return fault(Fault::kFormat);
  if (point->size() != 1 + 2 * kind.field_size || (*point)[0] != 0x04) return fault(Fault::kFormat);
  if (!scalar || scalar->empty()) return fault(Fault::kFormat);
  const ByteView magnitude = *scalar;
  // A scalar out of range gives no key; one that gives another point would
  // sign with a key nobody can verify.
  auto pair = ecdsa_key_pair(kind.curve, magnitude);
  if (!pair) return fault(Fault::kFormat);
  if (!std::ranges::equal(pair->public_point, *point)) return key_pair_fault();
  return std::move(*pair);
}

// The public key (32 bytes), then the private key: the seed and the public key again.
std::expected<Ed25519KeyPair, OpenFault> read_ed25519(WireReader& reader) {
  const auto public_key = reader.string();
  const auto private_key = reader.string();
  if (!public_key || !private_key) return fault(Fault::kLength);
  if (public_key->size() != 32 || private_key->size() != 64) return fault(Fault::kLength);
  if (!std::equal(public_key->begin(), public_key->end(), private_key->begin() + 32)) return key_pair_fault();
  auto pair = ed25519_key_pair(private_key->first(32));
  if (!pair) return fault(Fault::kCrypto);
  if (!std::equal(public_key->begin(), public_key->end(), pair->public_key.begin())) return key_pair_fault();
  return std::move(*pair);
}

// Reads the fields of a kind the agent does not use; gives its public key blob.
Result<Bytes> read_unsupported(WireReader& reader, const UnsupportedKind& kind) {
  Bytes blob;
  WireWriter<Bytes> out(blob);
  out.string(kind.algorithm);
  for (char field : kind.fields) {
    if (field == 'b') {
      if (!reader.u8()) return fault(Fault::kLength);
      continue;
    }
    const auto value = reader.string();
    if (!value) return fault(Fault::kLength);
    if (field == 'S') out.string(*value);
  }
  return blob;
}

struct PrivateSection {
  OpenedKey key;
  std::string comment;
};

// The decrypted private section: two equal check numbers, one key, its
// comment, then the padding 1, 2, 3, ...; the key must be the stored public one.
std::expected<PrivateSection, OpenFault> read_private_section(ByteView section, ByteView public_blob) {
  WireReader reader(section);
  const auto check1 = reader.u32();
  const auto check2 = reader.u32();
  if (!check1 || !check2) return fault(Fault::kLength);
  if (*check1 != *check2) return fault(Fault::kCrypto);

  const auto algorithm = reader.text();
  if (!algorithm) return fault(Fault::kLength);

  std::optional<KeyPair> pair;
  Bytes blob;
  if (*algorithm == "ssh-rsa") {
    TARNWICK_ASSIGN_OR_RETURN(pair, read_rsa(reader));
  } else if (*algorithm == "ssh-ed25519") {
    TARNWICK_ASSIGN_OR_RETURN(pair, read_ed25519(reader));
  } else if (const EcdsaKind* ecdsa_kind = find_ecdsa(*algorithm)) {
    TARNWICK_ASSIGN_OR_RETURN(pair, read_ecdsa(reader, *ecdsa_kind));
  } else if (const UnsupportedKind* other = find_unsupported(*algorithm)) {
    TARNWICK_ASSIGN_OR_RETURN(blob, read_unsupported(reader, *other));
  } else {
    return fault(Fault::kUnknownAlgorithm);
  }
  if (pair) blob = public_key_blob(*pair);

  const auto comment = reader.text();
  if (!comment) return fault(Fault::kLength);
  if (!is_valid_utf8(*comment)) return fault(Fault::kCharacters);

  for (std::uint8_t expected = 1; !reader.at_end(); ++expected) {
    if (*reader.u8() != expected) return fault(Fault::kFormat);
  }
  if (!std::equal(blob.begin(), blob.end(), public_blob.begin(), public_blob.end())) {
    return fault(Fault::kPublicKey);
  }

  PrivateSection result{UnsupportedKeyKind{std::string(*algorithm)}, std::string(*comment)};
  if (pair) result.key = PrivateKeyRecord{std::move(*pair), result.comment};
  return result;
}

struct BcryptOptions {
  ByteView salt;
  std::uint32_t rounds;
};

// The bcrypt options: the salt, then the number of rounds, nothing more. Any
// count reads: what it costs matters only to opening.
Result<BcryptOptions> read_bcrypt_options(ByteView options) {
  WireReader reader(options);
  const auto salt = reader.string();
  const auto rounds = reader.u32();
  if (!salt || !rounds) return fault(Fault::kLength);
  if (!reader.at_end()) return fault(Fault::kTrailingData, std::to_string(reader.remaining()));
  return BcryptOptions{*salt, *rounds};
}

// The clear-text public key, field by field. Checked when the container is
// read, before any passphrase is tried, so that a damaged public key is told
// as such and never mistaken for a wrong passphrase. Whether it is the key of
// the private half can only be known once that half is decrypted.
Status check_public_blob(ByteView blob) {
  WireReader reader(blob);
  const auto algorithm = reader.text();
  if (!algorithm) return fault(Fault::kLength);
  if (*algorithm == "ssh-rsa") {
    for (int field = 0; field < 2; ++field) {  // e, n
      const auto number = reader.mpint(kMaxRsaNumberBytes);
      if (!number) return fault(number.error() == MpintFault::kTruncated ? Fault::kLength : Fault::kFormat);
    }
  } else if (*algorithm == "ssh-ed25519") {
    const auto key = reader.string();
    if (!key || key->size() != 32) return fault(Fault::kLength);
  } else if (const EcdsaKind* kind = find_ecdsa(*algorithm)) {
    const auto curve_name = reader.text();
    const auto point = reader.string();
    if (!curve_name || !point) return fault(Fault::kLength);
    if (*curve_name != kind->curve_name) return fault(Fault::kFormat);
    if (!is_uncompressed_curve_point(kind->curve, *point)) return fault(Fault::kPublicKey);
  } else if (const UnsupportedKind* other = find_unsupported(*algorithm)) {
    for (char field : other->fields) {
      if (field == 'S' && !reader.string()) return fault(Fault::kLength);
    }
  } else {
    return fault(Fault::kUnknownAlgorithm);
  }
  if (!reader.at_end()) return fault(Fault::kTrailingData, std::to_string(reader.remaining()));
  return {};
}

}  // namespace

// Checks, in order: armour, magic, cipher and key derivation, one key, the
// public key, the private section's length, what follows it.
Result<OpenSshPrivateKey> read_openssh_private_key(std::string_view text) {
  TARNWICK_ASSIGN_OR_RETURN(const SecretBuffer decoded, decode_armour(text));

  WireReader reader(decoded.bytes());
  const auto magic = reader.raw(kMagic.size());
  if (!magic || as_text(*magic) != kMagic) return fault(Fault::kFormat);

  const auto cipher_name = reader.text();
  const auto kdf_name = reader.text();
  const auto kdf_options = reader.string();
  if (!cipher_name || !kdf_name || !kdf_options) return fault(Fault::kLength);
  const bool encrypted = *cipher_name != "none";
  if (*kdf_name == "none") {
    if (encrypted || !kdf_options->empty()) return fault(Fault::kFormat);
  } else if (*kdf_name == "bcrypt") {
    if (!encrypted) return fault(Fault::kFormat);
    TARNWICK_RETURN_IF_ERROR(read_bcrypt_options(*kdf_options));
  } else {
    return fault(Fault::kUnsupported, *kdf_name);
  }

  const auto key_count = reader.u32();
  if (!key_count || *key_count != 1) return fault(Fault::kLength);

  const auto public_blob = reader.string();
  if (!public_blob) return fault(Fault::kLength);
  TARNWICK_RETURN_IF_ERROR(check_public_blob(*public_blob));

  const auto private_section = reader.string();
  if (!private_section) return fault(Fault::kLength);
  // A cipher this reader does not know is refused only when the key is opened,
  // as a decryption fault; its block size and tag length are unknown here.
  if (const OpenSshCipher* cipher = find_openssh_cipher(*cipher_name)) {
    if (private_section->size() < cipher->block_size || private_section->size() % cipher->block_size != 0) {
      return fault(Fault::kLength);
    }
    if (reader.remaining() < cipher->tag_length) return fault(Fault::kLength);
    if (reader.remaining() > cipher->tag_length) {
      return fault(Fault::kTrailingData, std::to_string(reader.remaining() - cipher->tag_length));
    }
  }

  OpenSshPrivateKey key;
  key.cipher_ = std::string(*cipher_name);
  key.kdf_name_ = std::string(*kdf_name);
  key.kdf_options_.assign(kdf_options->begin(), kdf_options->end());
  key.public_blob_.assign(public_blob->begin(), public_blob->end());
  key.private_section_ = SecretBuffer(*private_section);
  key.auth_tag_.assign(reader.rest().begin(), reader.rest().end());
  return key;
}

Status OpenSshPrivateKey::check_bcrypt_rounds() const {
  if (!is_encrypted()) return {};
  TARNWICK_ASSIGN_OR_RETURN(const BcryptOptions options, read_bcrypt_options(kdf_options_));
  if (options.rounds > kMaxBcryptRounds) {
    return fault(Fault::kRounds,
                 std::to_string(options.rounds) + " (at most " + std::to_string(kMaxBcryptRounds) + ")");
  }
  return {};
}

std::expected<OpenedKey, OpenFault> OpenSshPrivateKey::open(ByteView passphrase) const {
  std::optional<SecretBuffer> decrypted;
  if (is_encrypted()) {
    TARNWICK_RETURN_IF_ERROR(check_bcrypt_rounds());
    const OpenSshCipher* cipher = find_openssh_cipher(cipher_);
    if (cipher == nullptr) return fault(Fault::kUnsupported, cipher_);
    TARNWICK_ASSIGN_OR_RETURN(const BcryptOptions options, read_bcrypt_options(kdf_options_));
    const std::optional<SecretBuffer> key_and_iv =
        bcrypt_pbkdf(passphrase, options.salt, options.rounds, cipher->key_length + cipher->iv_length);
    if (!key_and_iv) return fault(Fault::kCrypto);
    decrypted = openssh_decrypt(*cipher, key_and_iv->bytes(), private_section_.bytes(), auth_tag_);
    if (!decrypted) return fault(Fault::kCrypto);
  }
  const ByteView section = decrypted ? decrypted->bytes() : private_section_.bytes();
  TARNWICK_ASSIGN_OR_RETURN(PrivateSection result, read_private_section(section, public_blob_));
  return std::move(result.key);
}

std::string OpenSshPrivateKey::comment_if_readable() const {
  if (is_encrypted()) return {};
  auto result = read_private_section(private_section_.bytes(), public_blob_);
  return result ? std::move(result->comment) : std::string();
}

}  // namespace tarnwick::keys
