// parse_private_key: the choice of format, the order of the attempts, the
// passphrase rules, the kind check and the user-facing texts.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/text.h"
#include "keys/loaded_key.h"
#include "keys/openssh_key.h"
#include "keys/pem_keys.h"
#include "keys/pem_text.h"
#include "keys/strict_pem.h"

namespace tarnwick::keys {
namespace {

constexpr std::string_view kUnrecognisedPem = "私鑰格式錯誤：無法辨識的 PEM 內容";
constexpr std::string_view kFormatErrorPrefix = "私鑰格式錯誤：";
constexpr std::string_view kEncryptedPem =
    "有密碼的舊式 PEM 私鑰不支援，請先轉成 OpenSSH 格式：ssh-keygen -p -f <檔案>";
constexpr std::string_view kPassphraseNeeded = "這把私鑰有密碼，請在項目裡填上私鑰密碼";
constexpr std::string_view kWrongPassphrase = "私鑰密碼不正確";
constexpr std::string_view kUnsupportedCurve = "只支援 P-256 / P-384 的 EC 私鑰";
constexpr std::string_view kRsaUnusablePrefix = "RSA 私鑰無法使用：";
constexpr std::string_view kUnsupportedKindPrefix = "不支援的金鑰類型 ";

std::string concat(std::string_view a, std::string_view b) {
  std::string text(a);
  text += b;
  return text;
}

Result<PrivateKeyRecord> pem_record(KeyPair pair) { return PrivateKeyRecord{std::move(pair), std::string()}; }

// The passphrase rules: an encrypted key needs one; any fault of opening it
// reads as a wrong passphrase, except a damaged key pair, which no passphrase mends.
Result<OpenedKey> open_openssh(const OpenSshPrivateKey& key, const std::optional<SecretBuffer>& passphrase) {
  if (!key.is_encrypted()) {
    // A passphrase given for an unencrypted key is not looked at.
    auto opened = key.open({});
    if (!opened) return fail(concat(kFormatErrorPrefix, opened.error().description));
    return std::move(*opened);
  }
  // Too many rounds is the key's fault whatever the passphrase, and is told
  // before one is asked for.
  if (Status cost = key.check_bcrypt_rounds(); !cost) return fail(concat(kFormatErrorPrefix, cost.error()));
  if (!passphrase || passphrase->empty()) return fail(std::string(kPassphraseNeeded));
  auto opened = key.open(passphrase->bytes());
  if (!opened && opened.error().damaged_key_pair) return fail(concat(kFormatErrorPrefix, opened.error().description));
  if (!opened) return fail(std::string(kWrongPassphrase));
  return std::move(*opened);
}

Result<PrivateKeyRecord> parse_openssh(std::string_view text, const std::optional<SecretBuffer>& passphrase) {
  auto key = read_openssh_private_key(text);
  if (!key) return fail(concat(kFormatErrorPrefix, key.error()));
  TARNWICK_ASSIGN_OR_RETURN(OpenedKey opened, open_openssh(*key, passphrase));
  if (const auto* unsupported = std::get_if<UnsupportedKeyKind>(&opened)) {
    return fail(concat(kUnsupportedKindPrefix, unsupported->algorithm));
  }
  return std::move(std::get<PrivateKeyRecord>(opened));
}

Result<PrivateKeyRecord> rsa_record(const RsaNumbers& numbers) {
  auto pair = rsa_key_pair(numbers);
  if (!pair) return fail(concat(kRsaUnusablePrefix, pair.error()));
  return pem_record(std::move(*pair));
}

Result<PrivateKeyRecord> parse_pkcs1(std::string_view text) {
  auto der = decode_strict_pem_labelled(text, "RSA PRIVATE KEY");
  auto numbers = der ? read_pkcs1_rsa(der->bytes()) : std::nullopt;
  if (!numbers) return fail(std::string(kUnrecognisedPem));
  return rsa_record(*numbers);
}

Result<PrivateKeyRecord> parse_sec1(std::string_view text) {
  // P-256 first, then P-384; the block decodes the same way for both.
  if (auto der = decode_strict_pem_labelled(text, "EC PRIVATE KEY")) {
    for (Curve curve : {Curve::kP256, Curve::kP384}) {
      if (auto pair = read_sec1_ec(der->bytes(), curve)) return pem_record(std::move(*pair));
    }
  }
  return fail(std::string(kUnsupportedCurve));
}

Result<PrivateKeyRecord> parse_pkcs8(std::string_view text) {
  if (auto der = decode_strict_pem_labelled(text, "PRIVATE KEY")) {
    if (auto numbers = read_pkcs8_rsa(der->bytes())) return rsa_record(*numbers);
    for (Curve curve : {Curve::kP256, Curve::kP384}) {
      if (auto pair = read_pkcs8_ec(der->bytes(), curve)) return pem_record(std::move(*pair));
    }
  }
  // Ed25519, read leniently: any line width, indentation, stray pads.
  SecretBuffer body = pem_body(text);
  auto bytes = decode_base64_lenient(body.bytes());
  if (!bytes) return fail(std::string(kUnrecognisedPem));
  auto pair = read_ed25519_pkcs8(bytes->bytes());
  if (!pair) return fail(std::string(kUnrecognisedPem));
  return pem_record(std::move(*pair));
}

Result<PrivateKeyRecord> parse_record(std::string_view text, const std::optional<SecretBuffer>& passphrase) {
  // The first marker found decides the path; a path never falls back to another.
  if (text.find("BEGIN OPENSSH PRIVATE KEY") != std::string_view::npos) return parse_openssh(text, passphrase);
  if (text.find("ENCRYPTED") != std::string_view::npos) return fail(std::string(kEncryptedPem));
  if (text.find("BEGIN RSA PRIVATE KEY") != std::string_view::npos) return parse_pkcs1(text);
  if (text.find("BEGIN EC PRIVATE KEY") != std::string_view::npos) return parse_sec1(text);
  if (text.find("BEGIN PRIVATE KEY") != std::string_view::npos) return parse_pkcs8(text);
  return fail(std::string(kUnrecognisedPem));
}

}  // namespace

Result<LoadedKey> parse_private_key(const KeyInput& input) {
  const std::string_view text = trim_unicode_whitespace(input.private_key.view());
  TARNWICK_ASSIGN_OR_RETURN(PrivateKeyRecord record, parse_record(text, input.passphrase));
  return LoadedKey(input.id, input.name, std::move(record), input.confirm);
}

}  // namespace tarnwick::keys
