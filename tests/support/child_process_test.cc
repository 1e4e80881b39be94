#include "tests/support/child_process.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/proc_files.h"
#include "tests/support/run_folder.h"
#include "tests/support/temp_folder.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, PassesArgumentsInputAndTheChangedEnvironment) {
  ::setenv("TARNWICK_CHILD_GONE", "here", 1);
  const auto result = run_command(
      {"sh", "-c", "cat; printf '[%s][%s][%s]' \"$1\" \"$TARNWICK_CHILD_SET\" \"${TARNWICK_CHILD_GONE-unset}\"", "sh",
       "one arg; $(not run)"},
      {.env = {"TARNWICK_CHILD_SET=a=b", "TARNWICK_CHILD_GONE"}}, "input\n");
  ::unsetenv("TARNWICK_CHILD_GONE");
  EXPECT_EQ(result.exit_code(), 0);
  EXPECT_EQ(result.out, "input\n[one arg; $(not run)][a=b][unset]");
  EXPECT_FALSE(result.timed_out);
}

TEST(ChildProcess, KeepsStandardErrorApartOrJoinsItToOutput) {
  const std::vector<std::string> argv = {"sh", "-c", "echo out; echo err >&2; exit 3"};
  const auto apart = run_command(argv);
  EXPECT_EQ(apart.exit_code(), 3);
  EXPECT_EQ(apart.out, "out\n");
  EXPECT_EQ(apart.err, "err\n");
  const auto joined = run_command(argv, {.err = Stream::kOut});
  EXPECT_EQ(joined.out, "out\nerr\n");
  EXPECT_EQ(joined.err, "");
}

TEST(ChildProcess, KillsAChildPastItsTimeLimit) {
  const auto start = std::chrono::steady_clock::now();
  const auto result = run_command({"sleep", "30"}, {}, {}, 200ms);
  EXPECT_TRUE(result.timed_out);
  EXPECT_TRUE(WIFSIGNALED(result.status));
  EXPECT_EQ(result.exit_code(), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ChildProcess, ReadsLinesWaitsAndReportsAProgramThatIsNotThere) {
  ChildProcess child({"sh", "-c", "echo first; read line; echo \"got $line\"; exit 7"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.read_line(), "first");
  EXPECT_FALSE(child.wait(50ms)) << "still waiting for its input";
  child.write_stdin("x\n");
  EXPECT_EQ(child.read_line(), "got x");
  const auto status = child.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 7);

  ChildProcess missing({"/nonexistent/program"});
  EXPECT_FALSE(missing.started());
  EXPECT_EQ(missing.finish().status, -1);

  int status_of_shell = 0;
  EXPECT_EQ(shell_output("printf 'a b'; exit 2", &status_of_shell), "a b");
  EXPECT_EQ(WEXITSTATUS(status_of_shell), 2);
}

// Limits and another user need the forked start; it joins the streams as
// the spawned one does.
TEST(ChildProcess, StartsWithLimitsAndAsAnotherUser) {
  const TempFolder folder;
  const std::string out_file = folder / "out";
  ChildOptions options{.out_file = out_file, .limits = {{RLIMIT_NOFILE, 64, 64}}};
  const bool root = ::geteuid() == 0;
  if (root) options.user = RunAs{65534, 65534};
  const auto result = run_command({"sh", "-c", "cat; ulimit -n; id -u; echo err >&2"}, options, "in\n");
  EXPECT_EQ(result.exit_code(), 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "err\n");
  EXPECT_EQ(read_file(out_file), "in\n64\n" + std::to_string(root ? 65534 : ::geteuid()) + "\n");

  EXPECT_EQ(run_command({"no-such-program-here"}, {.limits = {{RLIMIT_NOFILE, 64, 64}}}).exit_code(), 127);
}

// Whether `pid` runs now; a zombie has ended.
bool running(pid_t pid) {
  const std::string state = stat_field(pid, 3);
  return !state.empty() && state != "Z";
}

// Nothing a child still running at its end started outlives it, wherever it
// went: into the background, a process group or a session of its own; as
// this user or another one.
TEST(ChildProcess, EndsEverythingTheChildStarted) {
  const struct Case {
    const char* what;
    const char* script;
  } cases[] = {
      {"in the background", "sleep 300 & echo $!; wait"},
      {"in a process group of its own", "set -m; sleep 300 & echo $!; wait"},
      {"in a session of its own", "setsid sleep 300 & echo $!; wait"},
  };
  std::vector<std::optional<RunAs>> users = {std::nullopt};
  if (::geteuid() == 0) users.push_back(RunAs{65534, 65534});
  for (const auto& user : users) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (user ? " as nobody" : ""));
      pid_t started = -1;
      {
        ChildProcess child({"sh", "-c", c.script}, {.in = Stream::kNull, .user = user});
        const auto line = child.read_line(60s);
        ASSERT_TRUE(line) << "the child did not start its process";
        started = std::stoi(*line);
        ASSERT_TRUE(running(started));
      }
      EXPECT_TRUE(eventually([&] { return !running(started); }, 60s)) << "process " << started << " outlived its child";
    }
  }
}

// Given the time, a child still running at its end gets SIGTERM first, so
// that its own clean-up runs; what it leaves is killed all the same.
TEST(ChildProcess, LetsAChildCleanUpWhenGivenTheTime) {
  const TempFolder folder;
  const std::string cleaned = folder / "cleaned";
  pid_t left = -1;
  {
    ChildProcess child({"sh", "-c", "trap 'echo cleaned >\"$1\"; exit 0' TERM; sleep 300 & echo $!; wait", "sh", cleaned},
                       {.in = Stream::kNull, .stop_grace = 60s});
    const auto line = child.read_line(60s);
    ASSERT_TRUE(line) << "the child did not start";
    left = std::stoi(*line);
  }
  EXPECT_EQ(read_file(cleaned), "cleaned\n");
  EXPECT_TRUE(eventually([&] { return !running(left); }, 60s)) << "process " << left << " outlived its child";
}

// What another user runs comes from a folder out of that user's reach (a
// checkout in a 0700 folder): the copies run and read each other there, and
// the user can change none of them.
TEST(RunFolder, LetsAnotherUserRunCopiesOfWhatItCannotReach) {
  const TempFolder folder;  // 0700, this process's
  const std::filesystem::path checkout = folder.path();
  write_file(checkout / "tool",
             "#!/bin/sh\ncat \"$(dirname \"$0\")/data/text\"; touch \"$0\" 2>/dev/null || echo kept\n");
  ASSERT_EQ(::chmod((checkout / "tool").c_str(), 0700), 0);
  std::filesystem::create_directory(checkout / "data");
  write_file(checkout / "data" / "text", "fixture\n");
  ASSERT_EQ(::chmod((checkout / "data" / "text").c_str(), 0600), 0);

  std::optional<RunAs> user;
  if (::geteuid() == 0) user = RunAs{65534, 65534};
  std::filesystem::path kept;
  {
    RunFolder run(user);
    kept = run.path();
    const auto tool = run.copy(checkout / "tool");
    run.copy(checkout / "data");
    const auto result = run_command({tool.string()}, {.user = user});
    EXPECT_EQ(result.exit_code(), 0) << result.err;
    EXPECT_EQ(result.out, user ? "fixture\nkept\n" : "fixture\n");
  }
  EXPECT_FALSE(tarnwick::testing::exists(kept)) << "removed with the run";
}

}  // namespace
}  // namespace tarnwick::testing
