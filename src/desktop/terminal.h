#pragma once
// vault_open_terminal: opens a terminal window running `ssh <alias>` for one
// of the vault's hosts; address, user, port and key come from the managed SSH
// configuration. Where `osascript` is on the search path the terminal is
// driven with AppleScript (iTerm when installed, else Terminal); elsewhere the
// user's terminal emulator is started with `ssh` and the alias as separate
// arguments.

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/terminal_launcher.h"

namespace tarnwick::desktop {

inline constexpr std::string_view kItermPath = "/Applications/iTerm.app";

// The AppleScript that opens a window running `ssh <alias>`. The alias must
// already have passed is_valid_host_alias, which keeps it from ending the
// quoted string.
std::string terminal_script(std::string_view alias, bool iterm_present);

// Whether anything exists at `path`, following symbolic links.
bool iterm_present(std::string_view path = kItermPath);

// Answers once the process was started; whether a window then opens is not
// reported.
Status vault_open_terminal(std::string_view alias, platform::TerminalLauncher& launcher);

}  // namespace tarnwick::desktop
