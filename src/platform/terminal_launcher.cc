/*
 * Finds a terminal emulator and starts a command in it without waiting for it to finish.
 * terminal_emulator_argv picks the first entry of kEmulators that the launcher reports as present
 * and puts its run flag before the command. SystemTerminalLauncher looks programs up on PATH and
 * spawns the argv, while RecordingTerminalLauncher only records each argv and returns next_result.
 */
#include "platform/terminal_launcher.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/text.h"

extern char** environ;

namespace tarnwick::platform {
namespace {

struct Emulator {
  const char* program;
  const char* run_flag;
};

// Debian's alternatives entry first; then the common desktops' own terminals.
constexpr Emulator kEmulators[] = {
    {"x-terminal-emulator", "-e"}, {"gnome-terminal", "--"}, {"konsole", "-e"},
    {"xfce4-terminal", "-x"},      {"xterm", "-e"},
};

bool is_executable_file(const std::string& path) {
  struct stat info {};
  // A directory with the execute bit fails S_ISREG, so it is never taken for a program.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Waits for the child in a detached thread so it does not stay a zombie; waitpid is retried only
// on EINTR.
void reap_in_background(pid_t child) {
  std::thread([child] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

std::optional<std::string> find_on_search_path(std::string_view name) {
  // Names containing a slash are refused. An unset PATH falls back to /bin:/usr/bin, and an empty
  // entry means the current folder, so "a::b" tries a, then ., then b.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
  for (;;) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    std::string candidate = folder.empty() ? std::string(".") : std::string(folder);
    candidate += '/';
    candidate += name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

std::vector<std::string> terminal_emulator_argv(const TerminalLauncher& launcher,
                                                const std::vector<std::string>& command) {
  const auto found = std::find_if(std::begin(kEmulators), std::end(kEmulators),
                                  [&](const Emulator& e) { return launcher.has_program(e.program); });
  // When no emulator is found, x-terminal-emulator is used anyway, so it is start that reports the
  // failure.
  const Emulator& emulator = found != std::end(kEmulators) ? *found : kEmulators[0];
  std::vector<std::string> argv = {emulator.program, emulator.run_flag};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

bool SystemTerminalLauncher::has_program(std::string_view name) const { return find_on_search_path(name).has_value(); }

Status SystemTerminalLauncher::start(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail(os_error_text(EINVAL));
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attributes;
  if (int error = posix_spawnattr_init(&attributes); error != 0) return fail(os_error_text(error));
  // The child starts with no signals blocked and every signal at its default action, whatever this
  // process has set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t child = 0;
  // posix_spawnp searches PATH for args[0], and the child gets this process's environment.
  const int error = posix_spawnp(&child, args[0], nullptr, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return fail(os_error_text(error));
  reap_in_background(child);
  return {};
}

bool RecordingTerminalLauncher::has_program(std::string_view name) const {
  return std::find(programs.begin(), programs.end(), name) != programs.end();
}

Status RecordingTerminalLauncher::start(const std::vector<std::string>& argv) {
  started.push_back(argv);
  return next_result;
}

}  // namespace tarnwick::platform
