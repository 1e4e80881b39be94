#include "desktop/command_records.h"

#include <openssl/crypto.h>

#include <map>
#include <new>
#include <nlohmann/json.hpp>

#include "base/secret_memory.h"
#include "desktop/json_internals.h"
#include "shell/bridge_protocol.h"

namespace tarnwick::desktop {
namespace {

using Json = nlohmann::ordered_json;

// Ordered JSON whose strings (members, values and the dumped text) live in
// wiping memory.
using WipingJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, WipingString, bool, std::int64_t,
                                        std::uint64_t, double, std::allocator>;

// The text of `value` as json_text writes it. The library's own dump keeps
// every string it writes, key texts too, a piece at a time in a 512-byte
// buffer inside its serializer, on the stack, and leaves it there; the
// serializer is made here instead, so that its whole storage is wiped after
// use.
WipingString wiping_json_text(const WipingJson& value) {
  using Serializer = nlohmann::detail::serializer<WipingJson>;
  WipingString text;
  alignas(Serializer) unsigned char storage[sizeof(Serializer)];
  auto* serializer = new (storage)
      Serializer(nlohmann::detail::output_adapter<char, WipingString>(text), ' ', WipingJson::error_handler_t::replace);
  serializer->dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
  serializer->~Serializer();
  OPENSSL_cleanse(storage, sizeof storage);
  return text;
}

template <class J>
void put_optional(J& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = typename J::string_t(value->begin(), value->end());
}

Json record(const KeyLoadResult& result) {
  Json out = Json::object();
  out["id"] = result.id;
  put_optional(out, "fingerprint", result.fingerprint);
  put_optional(out, "public_key", result.public_key);
  put_optional(out, "error", result.error);
  return out;
}

Json record(const KeySummary& key) {
  Json out = Json::object();
  out["id"] = key.id;
  out["name"] = key.name;
  out["fingerprint"] = key.fingerprint;
  return out;
}

}  // namespace

std::string to_json_text(std::span<const KeyLoadResult> results) {
  Json out = Json::array();
  for (const KeyLoadResult& result : results) out.push_back(record(result));
  return shell::json_text(out);
}

std::string to_json_text(const AgentStatus& status) {
  Json out = Json::object();
  out["running"] = status.running;
  out["socket_path"] = status.socket_path;
  out["key_count"] = static_cast<std::uint64_t>(status.keys.size());
  Json keys = Json::array();
  for (const KeySummary& key : status.keys) keys.push_back(record(key));
  out["keys"] = std::move(keys);
  return shell::json_text(out);
}

std::string to_json_text(const SshConfigWriteResult& result) {
  Json out = Json::object();
  out["path"] = result.path;
  out["include_added"] = result.include_added;
  return shell::json_text(out);
}

SecretBuffer to_json_text(std::span<const SshKeyFile> files) {
  WipingJson out = WipingJson::array();
  for (const SshKeyFile& file : files) {
    WipingJson item = WipingJson::object();
    item["file"] = WipingString(file.file.begin(), file.file.end());
    item["private_key"] = WipingString(file.private_key.view());
    put_optional(item, "public_key", file.public_key);
    item["encrypted"] = file.encrypted;
    out.push_back(std::move(item));
  }
  return SecretBuffer(std::string_view(wiping_json_text(out)));
}

}  // namespace tarnwick::desktop
