// The native commands' argument decoding on any text: a decoded value, or one
// "invalid args" text naming the command.

#include <cstdint>
#include <string_view>

#include "desktop/command_args.h"
#include "fuzz/fuzz_support.h"

using namespace tarnwick;

namespace {

template <class T>
void check(const Result<T>& result, std::string_view command) {
  if (result) return;
  FUZZ_CHECK(result.error().starts_with("invalid args `"));
  FUZZ_CHECK(result.error().find("` for command `" + std::string(command) + "`: ") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  const auto keys = desktop::decode_vault_agent_set_args(json);
  check(keys, "vault_agent_set");
  if (keys) {
    for (const auto& key : *keys) FUZZ_CHECK(key.private_key.size() <= size);
  }
  check(desktop::decode_vault_lock_on_sleep_args(json), "vault_lock_on_sleep");
  check(desktop::decode_vault_ssh_config_write_args(json), "vault_ssh_config_write");
  check(desktop::decode_vault_open_terminal_args(json), "vault_open_terminal");
  return 0;
}
