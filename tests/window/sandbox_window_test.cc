// The page's web process runs in WebKit's sandbox: its own namespaces, a
// system-call filter, no new privileges and no view of the user's files. On a
// machine where no sandbox can start, the program runs the page without one
// and says so once on standard error.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/proc_files.h"
#include "tests/window/program_support.h"

namespace {

using namespace std::chrono_literals;
using namespace tarnwick::testing;

constexpr char kNoSandboxLine[] = "網頁沙箱無法啟動，網頁內容在沙箱外執行：";

// The program's descendants whose executable is WebKit's web process.
std::vector<pid_t> web_processes_of(pid_t root) {
  std::vector<pid_t> found;
  for (const pid_t pid : process_tree(root)) {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (pid != root && !error && exe.filename() == "WebKitWebProcess") found.push_back(pid);
  }
  return found;
}

std::string namespace_of(pid_t pid, const char* kind) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + kind, error).string();
}

// Whether this machine lets the sandbox's launcher make its namespaces.
bool sandbox_possible() {
  return run_command({"bwrap", "--unshare-pid", "--unshare-net", "--ro-bind", "/", "/", "--proc", "/proc", "--dev",
                      "/dev", "true"})
             .exit_code() == 0;
}

// Runs the program where creating namespaces is forbidden, as in many
// containers: a user namespace of its own whose limit of further user
// namespaces is zero, without capabilities. A system bus of the machine would
// keep a client from another user namespace waiting at its authentication;
// the program does without one.
const std::vector<std::string> kWithoutNamespaces = {
    "env",
    "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent",
    "unshare",
    "--user",
    "--map-root-user",
    "sh",
    "-c",
    "echo 0 > /proc/sys/user/max_user_namespaces && exec setpriv --bounding-set -all --inh-caps -all \"$0\""};

bool namespaces_can_be_forbidden() {
  return run_command({"unshare", "--user", "--map-root-user", "sh", "-c",
                      "echo 0 > /proc/sys/user/max_user_namespaces && "
                      "! setpriv --bounding-set -all --inh-caps -all bwrap --ro-bind / / true"})
             .exit_code() == 0;
}

TEST(WebSandbox, PageProcessRunsInsideIt) {
  if (!sandbox_possible()) GTEST_SKIP() << "this machine lets no sandbox start (bwrap fails)";
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  // Files of the user's that the page has no business seeing.
  const std::vector<std::string> private_files = {std::string(home) + "/notes.txt",
                                                  std::string(home) + "/.ssh/id_ed25519"};
  std::filesystem::create_directories(std::string(home) + "/.ssh");
  for (const auto& file : private_files) std::ofstream(file) << "private\n";

  ReportListener listener;
  ASSERT_TRUE(listener.listening());
  Program program;
  ASSERT_TRUE(listener.wait_for("/started", 60s)) << program.error_output();

  std::vector<pid_t> web;
  ASSERT_TRUE(eventually([&] { return !(web = web_processes_of(program.pid())).empty(); }))
      << "no WebKitWebProcess below the program";
  for (const pid_t pid : web) {
    SCOPED_TRACE("web process " + std::to_string(pid));
    EXPECT_EQ(status_field(pid, "Seccomp"), "2");  // a system-call filter
    EXPECT_EQ(status_field(pid, "NoNewPrivs"), "1");
    EXPECT_NE(namespace_of(pid, "pid"), namespace_of(program.pid(), "pid"));
    EXPECT_NE(namespace_of(pid, "mnt"), namespace_of(program.pid(), "mnt"));
    // The user's files are out of its sight; the system's are there.
    const std::string root = "/proc/" + std::to_string(pid) + "/root";
    for (const auto& file : private_files) EXPECT_FALSE(std::filesystem::exists(root + file)) << file;
    EXPECT_TRUE(std::filesystem::exists(root + "/usr/lib"));
  }
  // The page still works in full inside it.
  const auto report = listener.wait_for("/report", 60s);
  ASSERT_TRUE(report) << program.error_output();
  EXPECT_FALSE(report->contains("failed")) << report->dump();
  EXPECT_EQ((*report)["admitted"]["plugin:app|version"]["ok"], "1.2.14");
  EXPECT_EQ(program.error_output(), "");
}

TEST(WebSandbox, WhereNoneCanStartThePageRunsWithoutAndTheProgramSaysSoOnce) {
  if (!namespaces_can_be_forbidden()) GTEST_SKIP() << "cannot make a place without namespaces here";
  ReportListener listener;
  ASSERT_TRUE(listener.listening());
  Program program({.wrapper = kWithoutNamespaces});
  const auto report = listener.wait_for("/report", 60s);
  ASSERT_TRUE(report) << program.error_output();
  EXPECT_FALSE(report->contains("failed")) << report->dump();
  EXPECT_EQ((*report)["admitted"]["plugin:app|version"]["ok"], "1.2.14");
  for (const pid_t pid : web_processes_of(program.pid())) EXPECT_EQ(status_field(pid, "Seccomp"), "0");

  EXPECT_TRUE(closes_normally(program));

  // One line: the prefix, the launcher's own reason, a line feed.
  const std::string said = program.error_output();
  EXPECT_TRUE(said.starts_with(kNoSandboxLine)) << said;
  EXPECT_GT(said.size(), std::string(kNoSandboxLine).size() + 1) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_TRUE(said.ends_with("\n")) << said;
}

}  // namespace
