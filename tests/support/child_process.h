#pragma once
// Test support: a child process started with posix_spawn. The argument
// vector and the environment are made in the parent, so nothing but the
// exec runs in the child: a test's threads cannot leave a lock held there,
// as they can after a bare fork.
//
// Each child leads a session of its own. A child still running when the
// ChildProcess goes (its test failed, or never waited for it) takes that
// session with it: every process of the session and every process descended
// from one of them is stopped and killed, whichever user it runs as. A child
// that ended by itself leaves what it started to finish its own work. The
// child stays unreaped until then, so its number cannot name another session
// meanwhile.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::testing {

// What a standard stream of the child is joined to.
enum class Stream {
  kPipe,     // a pipe to this process
  kInherit,  // this process's own stream
  kNull,     // /dev/null
  kOut,      // standard error only: wherever standard output goes
};

// Another user to run as; switching needs root.
struct RunAs {
  uid_t uid;
  gid_t gid;
};

// A resource limit the child starts with (RLIMIT_NOFILE, RLIMIT_CORE, ...).
struct ResourceLimit {
  int resource;
  rlim_t soft, hard;
};

struct ChildOptions {
  // Changes to this process's environment: "NAME=value" sets NAME, a bare
  // "NAME" removes it.
  std::vector<std::string> env;
  Stream in = Stream::kPipe;
  Stream out = Stream::kPipe;
  Stream err = Stream::kPipe;
  // When given, the stream goes to this file (made or emptied) instead.
  std::optional<std::string> out_file, err_file;
  // posix_spawn can do neither of these: with either, the child is forked
  // and makes only async-signal-safe calls before the exec.
  std::optional<RunAs> user;
  std::vector<ResourceLimit> limits;
  // How long a child still running at its end has, after SIGTERM, to end
  // by itself (and run its clean-up) before its session is killed; zero:
  // killed at once.
  std::chrono::milliseconds stop_grace{0};
};

struct ChildResult {
  int status = -1;  // the wait status
  std::string out, err;
  bool timed_out = false;  // killed at the time limit

  // The exit code, or -1 when the child did not exit by itself.
  int exit_code() const;
};

// The environment of this process with `changes` applied (see ChildOptions::env).
std::vector<std::string> environment_with(const std::vector<std::string>& changes);

// A started child; the destructor ends it (see ChildOptions::stop_grace) and
// everything in its session, and reaps it. argv[0] without a slash is looked
// up in this process's PATH.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, ChildOptions options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void write_stdin(std::string_view text);
  void close_stdin();

  // One line of standard output, or nothing at its end or after the timeout.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Sends `signal` while the child has not ended.
  void signal(int signal);

  // The wait status once the child ended within `limit`; it keeps running
  // otherwise.
  std::optional<int> wait(std::chrono::milliseconds limit);

  // Closes standard input (unless told not to), collects the rest of both
  // outputs and waits for the end; past `limit` the child is killed.
  ChildResult finish(bool close_input = true, std::chrono::milliseconds limit = std::chrono::minutes(2));

 private:
  // Records the wait status once the child ended, leaving it unreaped;
  // with `block`, waits for that.
  void observe_end(bool block);

  pid_t pid_ = -1;
  std::chrono::milliseconds stop_grace_;
  std::optional<int> status_;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buffer_;
};

// Runs `argv` to its end with `input` on standard input; killed past `limit`.
ChildResult run_command(const std::vector<std::string>& argv, ChildOptions options = {}, std::string_view input = {},
                        std::chrono::milliseconds limit = std::chrono::minutes(2));

// The standard output of a shell command line made by the test itself
// (`/bin/sh -c`), its wait status in *status when asked; standard input and
// error stay this process's.
std::string shell_output(const std::string& command_line, int* status = nullptr);

}  // namespace tarnwick::testing
