#pragma once
// handle_invoke: the program's handler for the front end's twelve native
// commands. Each runs on the main thread and answers once: all but
// vault_agent_set before handle_invoke returns; vault_agent_set later, from
// the main loop, once its keys are parsed off the main thread.
//
// Thread-safety: main thread only; a deferred answer arrives from the main
// loop.

#include <memory>

#include "desktop/ssh_config_writer.h"
#include "platform/terminal_launcher.h"
#include "shell/invocation.h"

namespace tarnwick::desktop {

// What the file and terminal commands reach outside the process.
struct CommandServices {
  std::shared_ptr<platform::TerminalLauncher> terminal;
  HomeFolderLookup find_home;
};

CommandServices system_command_services();

// False, without answering, when the name is not exactly one of the twelve.
bool handle_invoke(shell::Invocation& call);
bool handle_invoke_with(shell::Invocation& call, const CommandServices& services);

}  // namespace tarnwick::desktop
