#pragma once
// Starting a terminal window that runs a command. The command always travels
// as an argument vector straight to the new process, never through a shell.
//
// TerminalLauncher is the seam the terminal command talks to:
// SystemTerminalLauncher starts real processes; RecordingTerminalLauncher is
// the test double.
//
// Thread-safety: main thread only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::platform {

class TerminalLauncher {
 public:
  virtual ~TerminalLauncher() = default;

  // True when an executable file of that name is found on the search path.
  virtual bool has_program(std::string_view name) const = 0;

  // Starts argv[0], looked up on the search path, with these arguments; does
  // not wait for it. The child inherits standard input, output and error. The
  // error is the system's text for why it could not start, with its number:
  // "No such file or directory (os error 2)".
  virtual Status start(const std::vector<std::string>& argv) = 0;
};

// The argument vector that opens the user's terminal emulator running
// `command`: x-terminal-emulator -e when on the search path, else the first
// found of gnome-terminal --, konsole -e, xfce4-terminal -x, xterm -e. When
// none is found, the x-terminal-emulator form, whose start then fails with the
// system's text.
std::vector<std::string> terminal_emulator_argv(const TerminalLauncher& launcher,
                                                const std::vector<std::string>& command);

// Real processes: posix_spawnp with the default signal dispositions and an
// empty signal mask; each child is reaped by a detached thread so none is
// left as a zombie.
class SystemTerminalLauncher final : public TerminalLauncher {
 public:
  bool has_program(std::string_view name) const override;
  Status start(const std::vector<std::string>& argv) override;
};

// Test double: records each start; the programs it reports as present and the
// result of start are set by the test.
class RecordingTerminalLauncher final : public TerminalLauncher {
 public:
  std::vector<std::string> programs;
  Status next_result;
  std::vector<std::vector<std::string>> started;

  bool has_program(std::string_view name) const override;
  Status start(const std::vector<std::string>& argv) override;
};

// The full path of an executable regular file named `name` in the PATH
// folders (an empty entry is the current folder; PATH unset: "/bin:/usr/bin").
std::optional<std::string> find_on_search_path(std::string_view name);

}  // namespace tarnwick::platform
