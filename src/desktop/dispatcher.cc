#include "desktop/dispatcher.h"

#include <algorithm>
#include <iterator>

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
#include "platform/main_context.h"
#include "shell/app.h"
#include "shell/bridge_protocol.h"

namespace tarnwick::desktop {

namespace {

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

// Each command answers through call.responder; a command that needs no
// outside service ignores `services`.
void window_command(shell::Invocation& call, const CommandServices&) {
  std::shared_ptr<shell::Responder> responder = std::move(call.responder);
  run_window_command(call.name, call.window,
                     [responder](const Result<nlohmann::json>& answer) { shell::answer_call(*responder, answer); });
}

// Answered later: the keys are parsed on the key-load workers while the main
// loop goes on, then installed (unless a later load, clear or lock overtook
// the load) and followed by the tray step back on the main thread.
void vault_agent_set(shell::Invocation& call, const CommandServices&) {
  auto inputs = decode_vault_agent_set_args(call.args_json);
  if (!inputs) return call.responder->reject(inputs.error());
  with_state(call, [&](agent::AgentState& state) {
    const std::size_t key_count = inputs->size();  // before loading: refused keys count too
    // The main loop takes a std::function, which must be copyable. The state
    // lives as long as the app handle that goes with it.
    std::shared_ptr<shell::Responder> responder = std::move(call.responder);
    auto on_main = [app = call.app, state = &state, responder,
                    key_count](const std::shared_ptr<agent::ParsedKeys>& keys) {
      std::vector<agent::KeyLoadResult> results;
      try {
        results = agent::install_agent_keys_blocking(state->agent->keys, std::move(*keys));
      } catch (...) {
        return responder->reject("Command vault_agent_set failed");
      }
      install_vault_tray(app, *state, key_count);
      responder->resolve(to_json_text(results));
    };
    agent::parse_agent_keys(state.agent->keys, std::move(*inputs), [on_main](agent::ParsedKeys parsed) {
      platform::run_on_main_context(
          [on_main, keys = std::make_shared<agent::ParsedKeys>(std::move(parsed))] { on_main(keys); });
    });
  });
}

void vault_agent_clear(shell::Invocation& call, const CommandServices&) {
  with_state(call, [&](agent::AgentState& state) {
    agent::clear_agent_keys_blocking(*state.agent);
    call.responder->resolve("null");
  });
}

// Commands run one after another as the page sees them, so a status asked
// while an earlier load still parses answers once the store holds that load
// (or the load, clear or lock that overtook it); it never waits on the main
// thread for it.
void vault_agent_status(shell::Invocation& call, const CommandServices&) {
  with_state(call, [&](agent::AgentState& state) {
    std::shared_ptr<shell::Responder> responder = std::move(call.responder);
    auto answer = [state = call.app.state<agent::AgentState>(), responder] {
      responder->resolve(to_json_text(agent_status(*state)));
    };
    state.agent->keys.when_up_to_date([answer] { platform::run_on_main_context(answer); });
  });
}

void vault_lock_on_sleep(shell::Invocation& call, const CommandServices&) {
  auto enabled = decode_vault_lock_on_sleep_args(call.args_json);
  if (!enabled) return call.responder->reject(enabled.error());
  with_state(call, [&](agent::AgentState& state) {
    desktop::vault_lock_on_sleep(state, *enabled);
    call.responder->resolve("null");
  });
}

void vault_ssh_dir_read(shell::Invocation& call, const CommandServices& services) {
  auto files = desktop::vault_ssh_dir_read(services.find_home);
  if (!files) return call.responder->reject(files.error());
  call.responder->resolve_secret(to_json_text(*files));
}

void vault_ssh_config_write(shell::Invocation& call, const CommandServices& services) {
  auto args = decode_vault_ssh_config_write_args(call.args_json);
  if (!args) return call.responder->reject(args.error());
  auto written =
      desktop::vault_ssh_config_write(args->config, args->public_keys, args->known_hosts, services.find_home);
  if (!written) return call.responder->reject(written.error());
  call.responder->resolve(to_json_text(*written));
}

void vault_open_terminal(shell::Invocation& call, const CommandServices& services) {
  auto alias = decode_vault_open_terminal_args(call.args_json);
  if (!alias) return call.responder->reject(alias.error());
  answer_status(call, desktop::vault_open_terminal(*alias, *services.terminal));
}

using CommandRunner = void (*)(shell::Invocation&, const CommandServices&);

struct Command {
  std::string_view name;
  CommandRunner run;
};

constexpr Command kCommands[] = {
    {"win_close", window_command},
    {"win_minimize", window_command},
    {"win_is_maximized", window_command},
    {"win_toggle_maximize", window_command},
    {"win_start_dragging", window_command},
    {"vault_agent_set", vault_agent_set},
    {"vault_agent_clear", vault_agent_clear},
    {"vault_agent_status", vault_agent_status},
    {"vault_lock_on_sleep", vault_lock_on_sleep},
    {"vault_ssh_dir_read", vault_ssh_dir_read},
    {"vault_ssh_config_write", vault_ssh_config_write},
    {"vault_open_terminal", vault_open_terminal},
};

}  // namespace

CommandServices system_command_services() {
  return {std::make_shared<platform::SystemTerminalLauncher>(), [] { return find_home_folder(); }};
}

bool handle_invoke(shell::Invocation& call) {
  static const CommandServices services = system_command_services();
  return handle_invoke_with(call, services);
}

bool handle_invoke_with(shell::Invocation& call, const CommandServices& services) {
  const auto command = std::ranges::find(kCommands, call.name, &Command::name);
  if (command == std::end(kCommands)) return false;
  command->run(call, services);
  return true;
}

}  // namespace tarnwick::desktop
