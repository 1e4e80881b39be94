#pragma once
// handle_invoke: the program's handler for the front end's twelve native
// commands. Each runs on the main thread and answers once, without waiting:
// vault_agent_set once its keys are parsed off the main thread, the status
// once the loads called before it have reached the key store, the maximize
// toggle once the window manager has reported the new state (and the
// maximized question after the toggles called before it), the others before
// handle_invoke returns. The shell hands the answers to the page in the order
// it called.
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
