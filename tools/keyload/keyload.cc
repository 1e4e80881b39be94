// keyload: reads {"keys": [{"id", "name", "private_key", "passphrase"?,
// "confirm"?}, ...]} from standard input, loads every key as the agent does
// (in parallel, into a key store of its own) and prints [{"id", "fingerprint"?, "public_key"?, "error"?}, ...] as one
// line. Exit status 0 when the input could be read (whatever the keys gave), 2 when it is not such a JSON document.

#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/key_store.h"
#include "base/secret_buffer.h"
#include "keys/key_input.h"

namespace {

using tarnwick::SecretBuffer;
using tarnwick::keys::KeyInput;

SecretBuffer read_all(int fd) {
  SecretBuffer text;
  std::uint8_t chunk[4096];
  while (true) {
    const ssize_t count = ::read(fd, chunk, sizeof chunk);
    if (count <= 0) break;
    text.append(std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(count)));
  }
  OPENSSL_cleanse(chunk, sizeof chunk);
  return text;
}

// Overwrites every string of the document (key texts and passphrases among
// them) before the document releases its memory.
void wipe_strings(nlohmann::json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
  } else if (value.is_structured()) {
    for (auto& child : value) wipe_strings(child);
  }
}

struct WipeOnExit {
  nlohmann::json& document;
  ~WipeOnExit() { wipe_strings(document); }
};

std::optional<std::string> text_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<SecretBuffer> secret_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return SecretBuffer(std::string_view(it->get_ref<const std::string&>()));
}

int refuse(const std::string& reason) {
  std::cerr << "keyload: " << reason << '\n';
  return 2;
}

}  // namespace

int main() {
  nlohmann::json document;
  WipeOnExit wipe{document};
  {
    SecretBuffer input = read_all(STDIN_FILENO);
    document = nlohmann::json::parse(input.view(), nullptr, /*allow_exceptions=*/false);
  }
  if (document.is_discarded()) return refuse("standard input is not JSON");
  if (!document.is_object() || !document.contains("keys") || !document["keys"].is_array()) {
    return refuse("expected {\"keys\": [...]}");
  }

  std::vector<KeyInput> inputs;
  for (const auto& item : document["keys"]) {
    if (!item.is_object()) return refuse("every key must be an object");
    auto id = text_member(item, "id");
    auto name = text_member(item, "name");
    auto private_key = secret_member(item, "private_key");
    if (!id || !name || !private_key) return refuse("every key needs the texts id, name and private_key");
    KeyInput input{*id, *name, std::move(*private_key), std::nullopt, false};
    if (auto it = item.find("passphrase"); it != item.end() && !it->is_null()) {
      if (!it->is_string()) return refuse("passphrase must be a text or null");
      input.passphrase = secret_member(item, "passphrase");
    }
    if (auto it = item.find("confirm"); it != item.end()) {
      if (!it->is_boolean()) return refuse("confirm must be a boolean");
      input.confirm = it->get<bool>();
    }
    inputs.push_back(std::move(input));
  }
  wipe_strings(document);

  // The agent's own loading path: the keys are parsed on its key-load
  // workers, several at once, and the inputs wiped as they are parsed.
  tarnwick::agent::KeyStore store;
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (auto& loaded : tarnwick::agent::set_agent_keys_blocking(store, std::move(inputs))) {
    nlohmann::ordered_json result;
    result["id"] = std::move(loaded.id);
    if (loaded.fingerprint) result["fingerprint"] = std::move(*loaded.fingerprint);
    if (loaded.public_key) result["public_key"] = std::move(*loaded.public_key);
    if (loaded.error) result["error"] = std::move(*loaded.error);
    results.push_back(std::move(result));
  }
  std::cout << results.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  return 0;
}
