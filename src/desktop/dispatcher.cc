#include "desktop/dispatcher.h"

#include <array>

#include "agent/agent_state.h"
#include "agent/key_store.h"
#include "base/home_folder.h"
#include "desktop/command_args.h"
#include "desktop/command_records.h"
#include "desktop/ssh_dir_reader.h"
#include "desktop/terminal.h"
#include "desktop/vault_lock.h"
#include "desktop/vault_tray.h"
#include "desktop/window_commands.h"
#include "shell/app.h"
#include "shell/bridge_protocol.h"

namespace tarnwick::desktop {

namespace {

constexpr std::array<std::string_view, 12> kCommands = {
    "win_close",          "win_minimize",       "win_is_maximized",  "win_toggle_maximize",
    "win_start_dragging", "vault_agent_set",    "vault_agent_clear", "vault_agent_status",
    "vault_lock_on_sleep", "vault_ssh_dir_read", "vault_ssh_config_write", "vault_open_terminal"};

AgentStatus agent_status(const agent::AgentState& state) {
  AgentStatus status;
  status.keys = agent::list_agent_keys_blocking(*state.agent);
  status.running = state.agent_running();
  status.socket_path = state.socket_path;
  return status;
}

// Answers a command that needs the agent's state. The set-up step registers
// it before the page's first call, so it is always there.
template <class Body>
void with_state(shell::Invocation& call, Body body) {
  auto state = call.app.state<agent::AgentState>();
  if (!state) {
    call.responder->reject("native state is not ready");
    return;
  }
  body(*state);
}

void answer_status(shell::Invocation& call, const Status& status) {
  if (status) {
    call.responder->resolve("null");
  } else {
    call.responder->reject(status.error());
  }
}

void vault_agent_set(shell::Invocation& call) {
  auto inputs = decode_vault_agent_set_args(call.args_json);
  if (!inputs) return call.responder->reject(inputs.error());
  with_state(call, [&](agent::AgentState& state) {
    std::size_t key_count = inputs->size();  // before loading: refused keys count too
    auto results = agent::set_agent_keys_blocking(*state.agent, std::move(*inputs));
    install_vault_tray(call.app, state, key_count);
    call.responder->resolve(to_json_text(results));
  });
}

void vault_ssh_dir_read(shell::Invocation& call, const CommandServices& services) {
  auto files = desktop::vault_ssh_dir_read(services.find_home);
  if (!files) return call.responder->reject(files.error());
  SecretBuffer text = to_json_text(*files);
  call.responder->resolve(std::string(text.view()));
}

}  // namespace

CommandServices system_command_services() {
  return {std::make_shared<platform::SystemTerminalLauncher>(), [] { return find_home_folder(); }};
}

bool handle_invoke(shell::Invocation& call) {
  static const CommandServices services = system_command_services();
  return handle_invoke_with(call, services);
}

bool handle_invoke_with(shell::Invocation& call, const CommandServices& services) {
  const std::string_view name = call.name;
  if (std::find(kCommands.begin(), kCommands.end(), name) == kCommands.end()) return false;

  if (is_window_command(name)) {
    shell::answer_call(*call.responder, run_window_command(name, call.window));
  } else if (name == "vault_agent_set") {
    vault_agent_set(call);
  } else if (name == "vault_agent_clear") {
    with_state(call, [&](agent::AgentState& state) {
      agent::clear_agent_keys_blocking(*state.agent);
      call.responder->resolve("null");
    });
  } else if (name == "vault_agent_status") {
    with_state(call, [&](agent::AgentState& state) { call.responder->resolve(to_json_text(agent_status(state))); });
  } else if (name == "vault_lock_on_sleep") {
    auto enabled = decode_vault_lock_on_sleep_args(call.args_json);
    if (!enabled) {
      call.responder->reject(enabled.error());
    } else {
      with_state(call, [&](agent::AgentState& state) {
        vault_lock_on_sleep(state, *enabled);
        call.responder->resolve("null");
      });
    }
  } else if (name == "vault_ssh_dir_read") {
    vault_ssh_dir_read(call, services);
  } else if (name == "vault_ssh_config_write") {
    auto args = decode_vault_ssh_config_write_args(call.args_json);
    if (!args) {
      call.responder->reject(args.error());
    } else {
      auto written = vault_ssh_config_write(args->config, args->public_keys, args->known_hosts, services.find_home);
      if (written) {
        call.responder->resolve(to_json_text(*written));
      } else {
        call.responder->reject(written.error());
      }
    }
  } else if (name == "vault_open_terminal") {
    auto alias = decode_vault_open_terminal_args(call.args_json);
    if (!alias) {
      call.responder->reject(alias.error());
    } else {
      answer_status(call, vault_open_terminal(*alias, *services.terminal));
    }
  }
  return true;
}

}  // namespace tarnwick::desktop
