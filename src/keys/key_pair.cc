#include "keys/key_pair.h"

#include <openssl/sha.h>

#include "base/base64.h"

namespace tarnwick::keys {
namespace {

struct CurveNames {
  std::string_view algorithm;
  std::string_view curve;
};

CurveNames names_of(Curve curve) {
  switch (curve) {
    case Curve::kP256:
      return {"ecdsa-sha2-nistp256", "nistp256"};
    case Curve::kP384:
      return {"ecdsa-sha2-nistp384", "nistp384"};
    case Curve::kP521:
      return {"ecdsa-sha2-nistp521", "nistp521"};
  }
  return {};
}

struct AlgorithmName {
  std::string_view operator()(const RsaKeyPair&) const { return "ssh-rsa"; }
  std::string_view operator()(const EcdsaKeyPair& pair) const { return names_of(pair.curve).algorithm; }
  std::string_view operator()(const Ed25519KeyPair&) const { return "ssh-ed25519"; }
};

struct BlobWriter {
  WireWriter<Bytes>& out;
  void operator()(const RsaKeyPair& pair) const {
    out.string("ssh-rsa");
    // Stored as mpints already; writing them through the magnitude form keeps
    // the blob canonical even for a component that carries a redundant zero.
    out.mpint_from_unsigned(pair.e.bytes());
    out.mpint_from_unsigned(pair.n.bytes());
  }
  void operator()(const EcdsaKeyPair& pair) const {
    out.string(names_of(pair.curve).algorithm);
    out.string(names_of(pair.curve).curve);
    out.string(ByteView(pair.public_point));
  }
  void operator()(const Ed25519KeyPair& pair) const {
    out.string("ssh-ed25519");
    out.string(ByteView(pair.public_key));
  }
};

}  // namespace

std::string_view ssh_algorithm_name(const KeyPair& pair) { return std::visit(AlgorithmName{}, pair); }

Bytes public_key_blob(const KeyPair& pair) {
  Bytes blob;
  WireWriter<Bytes> out(blob);
  std::visit(BlobWriter{out}, pair);
  return blob;
}

std::string fingerprint(ByteView blob) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(blob.data(), blob.size(), digest);
  return "SHA256:" + base64_encode(ByteView(digest, sizeof digest), Padding::kWithout);
}

std::optional<std::string> public_key_line(ByteView blob, std::string_view comment) {
  WireReader reader(blob);
  const auto algorithm = reader.text();
  if (!algorithm) return std::nullopt;
  std::string line(*algorithm);
  line += ' ';
  line += base64_encode(blob);
  if (!comment.empty()) {
    line += ' ';
    line += comment;
  }
  return line;
}

}  // namespace tarnwick::keys
