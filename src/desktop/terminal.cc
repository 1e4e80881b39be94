/*
 * Opens a terminal window running ssh for one vault host alias. The alias is checked first. Where
 * the launcher finds osascript, it gets an AppleScript for iTerm or Terminal. Otherwise the
 * platform's terminal emulator argument list is started, with ssh and the alias as separate
 * arguments.
 */
#include "desktop/terminal.h"

#include <sys/stat.h>

#include "desktop/ssh_config_writer.h"

namespace tarnwick::desktop {

std::string terminal_script(std::string_view alias, bool iterm) {
  const std::string name(alias);
  if (iterm) {
    return "tell application \"iTerm\"\nactivate\ncreate window with default profile command \"ssh " + name +
           "\"\nend tell";
  }
  return "tell application \"Terminal\"\nactivate\ndo script \"ssh " + name + "\"\nend tell";
}

bool iterm_present(std::string_view path) {
  struct stat info {};
  return ::stat(std::string(path).c_str(), &info) == 0;
}

Status vault_open_terminal(std::string_view alias, platform::TerminalLauncher& launcher) {
  // The check comes before any launcher call, so a refused alias starts nothing and never reaches
  // the script's quoted string or an argument list.
  if (!is_valid_host_alias(alias)) return fail("連線名稱只能有英數字與 . _ -");
  std::vector<std::string> argv;
  if (launcher.has_program("osascript")) {
    argv = {"osascript", "-e", terminal_script(alias, iterm_present())};
  } else {
    argv = platform::terminal_emulator_argv(launcher, {"ssh", std::string(alias)});
  }
  // Any start failure keeps the system's text after the prefix.
  if (Status started = launcher.start(argv); !started) return fail("打不開終端機：" + started.error());
  return {};
}

}  // namespace tarnwick::desktop
