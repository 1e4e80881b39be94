// The private desktop of tests/support/with-desktop.sh: it starts, hands on
// its command's exit status, and leaves nothing running when it ends, be it
// by itself or stopped, as this user or as another one.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/proc_files.h"
#include "tests/support/run_folder.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The processes whose environment holds `entry` (they inherited it from one
// desktop of this test); zombies hold none.
std::vector<pid_t> processes_with(const std::string& entry) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    const std::string name = process.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string environment = read_file(process.path() / "environ");
    for (std::size_t at = 0; at < environment.size();) {
      const std::size_t end = std::min(environment.find('\0', at), environment.size());
      if (environment.compare(at, end - at, entry) == 0) found.push_back(std::stoi(name));
      at = end + 1;
    }
  }
  return found;
}

std::string names_of(const std::vector<pid_t>& pids) {
  std::string names;
  for (const pid_t pid : pids) names += " " + std::to_string(pid) + ":" + stat_field(pid, 2);
  return names;
}

TEST(WithDesktop, EndsWithItsCommandOrWhenStoppedAndLeavesNothingRunning) {
  std::vector<std::optional<RunAs>> users = {std::nullopt};
  if (::geteuid() == 0) users.push_back(RunAs{65534, 65534});
  // The command says so once the window manager answers, then ends with 3
  // or waits to be stopped beside a process that ignores SIGTERM.
  const struct Case {
    const char* what;
    const char* command;
    bool stopped;
  } cases[] = {
      {"ending by itself", "wmctrl -m >/dev/null && echo up && exit 3", false},
      {"stopped", "wmctrl -m >/dev/null && echo up; (trap '' TERM; sleep 300) & wait", true},
      // A test that crashed leaves what it started in sessions of their own
      // to init.
      {"after its command crashed", "wmctrl -m >/dev/null && echo up; setsid sleep 300 & kill -KILL $$", false},
  };
  for (const auto& user : users) {
    RunFolder run(user);
    const fs::path support = fs::path(TARNWICK_SOURCE_DIR) / "tests" / "support";
    for (const char* file : {"with-desktop.sh", "lsan-desktop.supp", "tsan-desktop.supp"}) run.copy(support / file);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (user ? " as nobody" : ""));
      const std::string mark = "TARNWICK_DESKTOP_TEST_MARK=" + std::to_string(std::random_device()());
      ChildProcess desktop({"bash", (run.path() / "with-desktop.sh").string(), "sh", "-c", c.command},
                           {.env = {mark, "TMPDIR=" + run.path().string()}, .in = Stream::kNull, .user = user});
      ASSERT_EQ(desktop.read_line(120s), "up") << "the desktop did not come up: " << desktop.finish().err;
      EXPECT_FALSE(processes_with(mark).empty());
      if (c.stopped) desktop.signal(SIGTERM);
      const auto status = desktop.wait(120s);
      ASSERT_TRUE(status) << "with-desktop.sh did not end";
      if (std::string(c.what) != "after its command crashed") {
        EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, c.stopped ? 143 : 3);
      }
      // Its own clean-up ended them: the ChildProcess has not swept yet.
      std::vector<pid_t> left;
      EXPECT_TRUE(eventually([&] { return (left = processes_with(mark)).empty(); }, 60s))
          << "still running:" << names_of(left);
    }
  }
}

}  // namespace
}  // namespace tarnwick::testing
