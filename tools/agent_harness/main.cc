// agent-harness --socket PATH --keys FILE [--approve allow|refuse|delay:MS]
//               [--frame-stall-limit MS]
//
// Runs the SSH agent alone with the keys of FILE ({"keys": [{id, name,
// private_key, passphrase?, confirm?}, ...]}). Prints, one JSON line each and
// flushed at once: the load results, every approval asked, every key-used
// notice. Serves until standard input closes or SIGTERM arrives (exit 0);
// exits 1 when the agent ends by itself (after its standard-error line), 2 on
// bad arguments or an unreadable key file. Like the program, it is not
// dumpable, writes no core file and raises its descriptor limit at start.

#include <openssl/crypto.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent_core.h"
#include "agent/agent_server.h"
#include "agent/key_store.h"
#include "platform/process_limits.h"

namespace {

using tarnwick::SecretBuffer;
using tarnwick::agent::AgentCore;
using tarnwick::agent::AgentHooks;
using tarnwick::agent::KeyLoadResult;
using Json = nlohmann::ordered_json;

std::mutex output_mutex;

void print_line(const Json& value) {
  const std::string line = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

struct Approve {
  enum class Mode { kAllow, kRefuse, kDelay } mode = Mode::kAllow;
  std::chrono::milliseconds delay{0};
};

// A whole, non-negative number of milliseconds.
std::optional<std::chrono::milliseconds> parse_milliseconds(const std::string& text) {
  try {
    std::size_t used = 0;
    const long ms = std::stol(text, &used);
    if (used == text.size() && ms >= 0) return std::chrono::milliseconds(ms);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<Approve> parse_approve(const std::string& text) {
  if (text == "allow") return Approve{};
  if (text == "refuse") return Approve{Approve::Mode::kRefuse};
  if (text.starts_with("delay:")) {
    if (const auto delay = parse_milliseconds(text.substr(6))) return Approve{Approve::Mode::kDelay, *delay};
  }
  return std::nullopt;
}

class HarnessHooks final : public AgentHooks {
 public:
  explicit HarnessHooks(Approve approve) : approve_(approve) {}

  bool authorize_agent_key_use(const std::string& key_name, const std::string& client_name,
                               std::stop_token) const override {
    print_line(Json{{"approval", Json{{"key", key_name}, {"client", client_name}}}});
    switch (approve_.mode) {
      case Approve::Mode::kAllow:
        return true;
      case Approve::Mode::kRefuse:
        return false;
      case Approve::Mode::kDelay:
        std::this_thread::sleep_for(approve_.delay);
        return true;
    }
    return false;
  }

  void notify_agent_key_used(const std::string& id, const std::string& name,
                             const std::string& client_name) const override {
    // Payload members in ascending key order, as event payloads are maps.
    print_line(
        Json{{"event", "vault-agent-used"}, {"payload", Json{{"client", client_name}, {"id", id}, {"name", name}}}});
  }

 private:
  Approve approve_;
};

// Moves a secret out of the parsed document into a wiping buffer and
// overwrites the document's copy.
SecretBuffer take_secret(Json& text) {
  auto& value = text.get_ref<std::string&>();
  SecretBuffer secret{std::string_view(value)};
  OPENSSL_cleanse(value.data(), value.size());
  return secret;
}

std::optional<std::vector<tarnwick::keys::KeyInput>> read_key_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json document = Json::parse(text, nullptr, false);
  OPENSSL_cleanse(text.data(), text.size());
  if (!document.is_object() || !document.contains("keys") || !document["keys"].is_array()) return std::nullopt;
  std::vector<tarnwick::keys::KeyInput> inputs;
  for (auto& key : document["keys"]) {
    if (!key.is_object() || !key.contains("id") || !key.contains("name") || !key.contains("private_key") ||
        !key["id"].is_string() || !key["name"].is_string() || !key["private_key"].is_string()) {
      return std::nullopt;
    }
    tarnwick::keys::KeyInput input;
    input.id = key["id"].get<std::string>();
    input.name = key["name"].get<std::string>();
    input.private_key = take_secret(key["private_key"]);
    if (key.contains("passphrase") && key["passphrase"].is_string()) input.passphrase = take_secret(key["passphrase"]);
    input.confirm = key.contains("confirm") && key["confirm"].is_boolean() && key["confirm"].get<bool>();
    inputs.push_back(std::move(input));
  }
  return inputs;
}

Json results_json(const std::vector<KeyLoadResult>& results) {
  Json list = Json::array();
  for (const auto& result : results) {
    Json entry{{"id", result.id}};
    if (result.fingerprint) entry["fingerprint"] = *result.fingerprint;
    if (result.public_key) entry["public_key"] = *result.public_key;
    if (result.error) entry["error"] = *result.error;
    list.push_back(std::move(entry));
  }
  return list;
}

int usage() {
  std::fputs(
      "usage: agent-harness --socket PATH --keys FILE [--approve allow|refuse|delay:MS] [--frame-stall-limit MS]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tarnwick::platform::harden_process();
  std::string socket_path, key_file;
  Approve approve;
  tarnwick::agent::AgentServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--socket") {
      socket_path = value;
    } else if (arg == "--keys") {
      key_file = value;
    } else if (arg == "--frame-stall-limit") {
      const auto limit = parse_milliseconds(value);
      if (!limit) return usage();
      options.frame_stall_limit = *limit;
    } else if (arg == "--approve") {
      auto parsed = parse_approve(value);
      if (!parsed) return usage();
      approve = *parsed;
    } else {
      return usage();
    }
  }
  if (socket_path.empty() || key_file.empty()) return usage();

  // Every thread inherits this mask; the main thread takes the signals in turn.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto inputs = read_key_file(key_file);
  if (!inputs) {
    std::fputs("agent-harness: cannot read the key file\n", stderr);
    return 2;
  }
  auto core = std::make_shared<AgentCore>(std::make_shared<HarnessHooks>(approve));
  print_line(results_json(tarnwick::agent::set_agent_keys_blocking(*core, std::move(*inputs))));

  auto running = std::make_shared<std::atomic<bool>>(false);
  std::thread([socket_path, core, running, options] {
    tarnwick::agent::run_agent_thread(socket_path, core, running, options);
    ::kill(::getpid(), SIGUSR1);
  }).detach();
  std::thread([] {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();

  int signal_number = 0;
  sigwait(&signals, &signal_number);
  std::fflush(stdout);
  ::_exit(signal_number == SIGUSR1 ? 1 : 0);
}
