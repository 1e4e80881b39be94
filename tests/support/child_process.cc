#include "tests/support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <thread>

#include "tests/support/proc_files.h"

extern char** environ;

namespace tarnwick::testing {
namespace {

std::string name_of(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void close_descriptor(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// One step in joining the child's standard streams: `target` becomes a copy
// of `source`, or `path` opened with `flags`.
struct StreamStep {
  int target;
  int source = -1;
  const char* path = nullptr;
  int flags = 0;
};

// The steps for stream `target`; `ours` gets this side of a pipe, `theirs`
// collects the child's sides, closed here once it has started.
void plan_stream(std::vector<StreamStep>& steps, Stream stream, const std::optional<std::string>& file, int target,
                 int& ours, std::vector<int>& theirs) {
  if (file) {
    steps.push_back({.target = target, .path = file->c_str(), .flags = O_WRONLY | O_CREAT | O_TRUNC});
    return;
  }
  switch (stream) {
    case Stream::kInherit:
      return;
    case Stream::kOut:
      steps.push_back({.target = target, .source = STDOUT_FILENO});
      return;
    case Stream::kNull:
      steps.push_back({.target = target, .path = "/dev/null", .flags = target == STDIN_FILENO ? O_RDONLY : O_WRONLY});
      return;
    case Stream::kPipe: {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
      const bool child_reads = target == STDIN_FILENO;
      steps.push_back({.target = target, .source = child_reads ? ends[0] : ends[1]});
      ours = child_reads ? ends[1] : ends[0];
      theirs.push_back(child_reads ? ends[0] : ends[1]);
      return;
    }
  }
}

// argv[0] as execve needs it: looked up in PATH when it has no slash, as
// posix_spawnp does.
std::string program_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
  while (!folders.empty()) {
    const std::size_t colon = std::min(folders.find(':'), folders.size());
    const std::string candidate = std::string(folders.substr(0, colon)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    folders.remove_prefix(std::min(colon + 1, folders.size()));
  }
  return name;
}

// The child started with no signal blocked and SIGPIPE at its default, as a
// program started from a shell would be, whatever this test process changed.
pid_t spawn(const std::vector<StreamStep>& steps, char* const* args, char* const* env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const StreamStep& step : steps) {
    if (step.path != nullptr) {
      posix_spawn_file_actions_addopen(&actions, step.target, step.path, step.flags, 0600);
    } else {
      posix_spawn_file_actions_adddup2(&actions, step.source, step.target);
    }
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &actions, &attributes, args, env) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The same start for a child that also changes user or limits. Everything is
// made before the fork; the child makes only async-signal-safe calls, and
// tells a failure before the exec by its exit code 127, as the shell does.
pid_t fork_and_exec(const std::vector<StreamStep>& steps, const ChildOptions& options, const std::string& program,
                    char* const* args, char* const* env) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setsid() < 0) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  for (const StreamStep& step : steps) {
    const int source = step.path != nullptr ? ::open(step.path, step.flags | O_CLOEXEC, 0600) : step.source;
    if (source < 0) ::_exit(127);
    // dup2 onto itself would keep close-on-exec.
    const bool joined = source == step.target ? ::fcntl(source, F_SETFD, 0) == 0 : ::dup2(source, step.target) >= 0;
    if (!joined) ::_exit(127);
  }
  for (const ResourceLimit& limit : options.limits) {
    const rlimit value{limit.soft, limit.hard};
    if (::setrlimit(limit.resource, &value) != 0) ::_exit(127);
  }
  if (options.user &&
      (::setgroups(0, nullptr) != 0 || ::setgid(options.user->gid) != 0 || ::setuid(options.user->uid) != 0)) {
    ::_exit(127);
  }
  ::execve(program.c_str(), args, env);
  ::_exit(127);
}

// Stops every process of the session `leader` leads, and what descends from
// them, until a look finds none not yet stopped (so none can start another
// meanwhile), then kills them all.
void kill_session(pid_t leader) {
  std::set<pid_t> stopped;
  for (bool found_new = true; found_new;) {
    found_new = false;
    for (const pid_t pid : session_processes(leader)) {
      if (pid == ::getpid() || !stopped.insert(pid).second) continue;
      ::kill(pid, SIGSTOP);
      found_new = true;
    }
  }
  for (const pid_t pid : stopped) ::kill(pid, SIGKILL);
}

// The wait status that `info` (from waitid) describes.
int wait_status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_DUMPED:
      return info.si_status | 0x80;
    default:
      return info.si_status;
  }
}

}  // namespace

int ChildResult::exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string name = name_of(*entry);
    const bool changed =
        std::any_of(changes.begin(), changes.end(), [&](const std::string& change) { return name_of(change) == name; });
    if (!changed) entries.emplace_back(*entry);
  }
  for (const auto& change : changes) {
    if (change.find('=') != std::string::npos) entries.push_back(change);
  }
  return entries;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, ChildOptions options)
    : stop_grace_(options.stop_grace) {
  if (argv.empty()) throw std::invalid_argument("ChildProcess: no program");
  std::vector<StreamStep> steps;
  std::vector<int> child_ends;
  plan_stream(steps, options.in, std::nullopt, STDIN_FILENO, in_, child_ends);
  plan_stream(steps, options.out, options.out_file, STDOUT_FILENO, out_, child_ends);
  plan_stream(steps, options.err, options.err_file, STDERR_FILENO, err_, child_ends);

  const std::vector<std::string> environment = environment_with(options.env);
  std::vector<char*> args, env;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  for (const auto& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  if (options.user || !options.limits.empty()) {
    pid_ = fork_and_exec(steps, options, program_path(argv[0]), args.data(), env.data());
  } else {
    pid_ = spawn(steps, args.data(), env.data());
  }
  for (int fd : child_ends) ::close(fd);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    // Only a child still running at its end takes its session down with it
    // (after its grace, if it has one): one that ended by itself may leave
    // helpers finishing their own work (the web view's processes save the
    // page's storage after the program has exited), and sweeping them then
    // lost that work.
    observe_end(false);
    const bool running_at_end = !status_;
    if (running_at_end && stop_grace_.count() > 0) {
      ::kill(pid_, SIGTERM);
      wait(stop_grace_);
    }
    if (running_at_end) kill_session(pid_);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int* fd : {&in_, &out_, &err_}) close_descriptor(*fd);
}

void ChildProcess::observe_end(bool block) {
  if (pid_ <= 0 || status_) return;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == 0 &&
      info.si_pid == pid_) {
    status_ = wait_status_of(info);
  }
}

void ChildProcess::write_stdin(std::string_view text) {
  while (in_ >= 0 && !text.empty()) {
    const ssize_t n = ::write(in_, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ChildProcess::close_stdin() { close_descriptor(in_); }

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto end = out_buffer_.find('\n'); end != std::string::npos) {
      std::string line = out_buffer_.substr(0, end);
      out_buffer_.erase(0, end + 1);
      return line;
    }
    const int left = milliseconds_until(deadline);
    if (out_ < 0 || left == 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    out_buffer_.append(buffer, static_cast<std::size_t>(n));
  }
}

void ChildProcess::signal(int signal) {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (observe_end(false); !status_; observe_end(false)) {
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

ChildResult ChildProcess::finish(bool close_input, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (close_input) close_stdin();
  ChildResult result;
  if (pid_ <= 0) return result;
  result.out = std::move(out_buffer_);
  out_buffer_.clear();
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && !result.timed_out) {
    const int ready = ::poll(fds, 2, milliseconds_until(deadline));
    if (ready <= 0) {
      result.timed_out = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        fds[i].fd = -1;
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  if (!result.timed_out && !wait(std::chrono::milliseconds(milliseconds_until(deadline)))) result.timed_out = true;
  if (result.timed_out && pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    observe_end(true);
  }
  result.status = status_.value_or(-1);
  close_descriptor(out_);
  close_descriptor(err_);
  return result;
}

ChildResult run_command(const std::vector<std::string>& argv, ChildOptions options, std::string_view input,
                        std::chrono::milliseconds limit) {
  ChildProcess child(argv, std::move(options));
  if (!input.empty()) child.write_stdin(input);
  return child.finish(true, limit);
}

std::string shell_output(const std::string& command_line, int* status) {
  ChildResult result = run_command({"/bin/sh", "-c", command_line}, {.in = Stream::kInherit, .err = Stream::kInherit});
  if (status != nullptr) *status = result.status;
  return std::move(result.out);
}

}  // namespace tarnwick::testing
