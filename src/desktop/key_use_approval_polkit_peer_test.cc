// Key-use approval against a real polkitd: a private system bus, the
// program's own action installed, and a user of the test's own (polkit asks a
// non-root process only; root is allowed without asking). Without an
// authentication agent nobody can be asked and the program's dialog decides;
// with pkttyagent answering, polkit alone decides.
//
// polkit's authentication helper clears its environment and always dials the
// standard system bus address, so the private bus listens there: the test
// runs only as root on a machine without a system bus of its own (as in CI),
// and removes everything it made.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/key_use_approval.h"
#include "platform/owner_authentication.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"
#include "tests/support/proc_files.h"

namespace tarnwick::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSystemBusSocket = "/run/dbus/system_bus_socket";
constexpr const char* kPolkitd = "/usr/lib/polkit-1/polkitd";
constexpr const char* kPassword = "approval-test-pass-1";

using tarnwick::testing::ChildProcess;
using tarnwick::testing::Stream;

// Starts a program (no shell) with extra environment, its streams on /dev/null.
std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  return std::make_unique<ChildProcess>(
      argv,
      tarnwick::testing::ChildOptions{.env = env, .in = Stream::kNull, .out = Stream::kNull, .err = Stream::kNull});
}

// The exit code of a program (no shell) given `input`, its output dropped.
int run(const std::vector<std::string>& argv, const std::string& input = "") {
  return tarnwick::testing::run_command(argv, {.out = Stream::kNull, .err = Stream::kNull}, input).exit_code();
}

void stop(std::unique_ptr<ChildProcess>& child) {
  if (!child) return;
  child->signal(SIGTERM);
  child->finish();
  child.reset();
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// What authorize_key_use did in the user's process.
struct Outcome {
  bool can_evaluate = false;
  bool allowed = false;
  bool dialog_shown = false;
};

class PolkitApprovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run polkitd and make a user";
    for (const char* tool : {kPolkitd, "/usr/bin/pkcheck", "/usr/bin/pkttyagent", "/usr/sbin/useradd"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    if (::access(kSystemBusSocket, F_OK) == 0) GTEST_SKIP() << "this machine has a system bus of its own";

    user_ = "tarnwick-pk" + std::to_string(::getpid());
    ASSERT_EQ(run({"useradd", "-M", "-N", "-s", "/usr/sbin/nologin", user_}), 0);
    made_user_ = true;
    ASSERT_EQ(run({"chpasswd"}, user_ + ":" + kPassword + "\n"), 0);
    const passwd* entry = ::getpwnam(user_.c_str());
    ASSERT_NE(entry, nullptr);
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;

    action_file_ = "/usr/share/polkit-1/actions/" + user_ + ".policy";
    fs::copy_file(fs::path(TARNWICK_SOURCE_DIR) / "data/polkit/app.quorvane.desktop.policy", action_file_,
                  fs::copy_options::overwrite_existing);

    const std::string config = folder_ / "system-bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>system</type><listen>unix:path="
                          << kSystemBusSocket
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/>"
                             "</policy></busconfig>\n";
    fs::create_directories(fs::path(kSystemBusSocket).parent_path());
    // The daemon prints its address once it listens.
    bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"},
        tarnwick::testing::ChildOptions{.in = Stream::kNull, .err = Stream::kNull});
    ASSERT_TRUE(bus_->read_line(60s).has_value()) << "the private system bus did not start";
    polkitd_ = start({kPolkitd, "--no-debug"}, {bus_address_});
    // Up once it answers for a root process (always allowed) and knows the
    // action; an agent registering before that would be lost.
    const std::vector<std::string> probe = {
        "env", bus_address_, "pkcheck", "--action-id", platform::kUseSshKeyAction, "--process", "1"};
    ASSERT_TRUE(tarnwick::testing::eventually([&] { return run(probe) == 0; }, 60s))
        << "polkitd did not answer pkcheck for a root process";
  }

  void TearDown() override {
    stop(polkitd_);
    stop(bus_);
    if (!action_file_.empty()) fs::remove(action_file_);
    if (made_user_) run({"userdel", user_});
  }

  // Runs authorize_key_use in a child process of the test's user. `before`
  // runs in the test once the child exists and before it asks.
  std::optional<Outcome> authorize_as_user(bool dialog_answer, const std::function<void(pid_t)>& before = {}) {
    // The child runs the code under test after the fork, which is sound
    // only while this process has no other thread to leave a lock held.
    if (tarnwick::testing::thread_count(::getpid()) != 1) {
      ADD_FAILURE() << "the test process has other threads at the fork";
      return std::nullopt;
    }
    int go[2], result[2];
    if (::pipe(go) != 0 || ::pipe(result) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(go[1]);
      ::close(result[0]);
      ::alarm(60);  // a hang ends the child, and the parent sees no outcome
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(1);
      ::prctl(PR_SET_DUMPABLE, 1);  // its /proc entries belong to the user again, as for any user process
      (void)!::write(result[1], "r", 1);
      char byte;
      (void)!::read(go[0], &byte, 1);
      ::putenv(const_cast<char*>(bus_address_.c_str()));  // for pkcheck
      auto authentication = platform::make_polkit_owner_authentication();
      Outcome outcome;
      outcome.can_evaluate = authentication->can_evaluate();
      outcome.allowed = authorize_key_use(
          *authentication,
          [&](const ApprovalDialog&) {
            outcome.dialog_shown = true;
            return dialog_answer;
          },
          "web-1", "ssh", 30s);
      (void)!::write(result[1], &outcome, sizeof outcome);
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(result[1]);
    // polkit takes the process's owner when an agent registers for it: the
    // child must have become the user first.
    Outcome outcome;
    char ready;
    if (::read(result[0], &ready, 1) == 1 && before) before(child);
    (void)!::write(go[1], "g", 1);
    ::close(go[1]);
    const bool complete = ::read(result[0], &outcome, sizeof outcome) == sizeof outcome;
    ::close(result[0]);
    ::waitpid(child, nullptr, 0);
    if (!complete) return std::nullopt;
    return outcome;
  }

  // pkttyagent in a terminal of its own, registered for `subject`, typing
  // `password` at its prompt. Returns its pid once registered.
  pid_t start_tty_agent(pid_t subject, std::string password) {
    int registered[2];
    if (::pipe(registered) != 0) return -1;
    // Everything the child needs is made here: after a fork in this threaded
    // process only async-signal-safe calls are sound.
    const std::string process = std::to_string(subject) + "," + tarnwick::testing::stat_field(subject, 22);
    const std::string notify = std::to_string(registered[1]);
    const char* const argv[] = {"pkttyagent", "--process", process.c_str(), "--notify-fd", notify.c_str(), nullptr};
    std::vector<std::string> environment = tarnwick::testing::environment_with({bus_address_});
    std::vector<char*> env;
    for (auto& entry : environment) env.push_back(entry.data());
    env.push_back(nullptr);
    int terminal = -1;
    const pid_t agent = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (agent == 0) {
      ::close(registered[0]);
      ::execve("/usr/bin/pkttyagent", const_cast<char* const*>(argv), env.data());
      ::_exit(127);
    }
    ::close(registered[1]);
    char byte;
    (void)!::read(registered[0], &byte, 1);  // closed once the agent is registered
    ::close(registered[0]);
    typist_ = std::thread([terminal, password = std::move(password)] {
      std::string seen;
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      // The agent turns echo off (discarding what was typed) around its
      // prompt: type only once both happened.
      auto prompting = [&] {
        termios modes{};
        return seen.find("Password:") != std::string::npos && ::tcgetattr(terminal, &modes) == 0 &&
               (modes.c_lflag & ECHO) == 0;
      };
      while (!prompting() && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{terminal, POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(terminal, buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string line = password + "\n";
      (void)!::write(terminal, line.data(), line.size());
    });
    agent_terminal_ = terminal;
    return agent;
  }

  // The terminal stays open until the agent is stopped: closing it hangs up
  // on an agent that may still be finishing the authentication.
  void stop_tty_agent(pid_t& agent) {
    if (typist_.joinable()) typist_.join();
    stop(agent);
    if (agent_terminal_ >= 0) ::close(agent_terminal_);
    agent_terminal_ = -1;
  }

  tarnwick::testing::TempFolder folder_{"tarnwick-polkit"};
  std::string bus_address_ = std::string("DBUS_SYSTEM_BUS_ADDRESS=unix:path=") + kSystemBusSocket;
  std::string user_;
  bool made_user_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string action_file_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> polkitd_;
  std::thread typist_;
  int agent_terminal_ = -1;
};

TEST_F(PolkitApprovalTest, WithoutAnAuthenticationAgentTheDialogDecides) {
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    auto outcome = authorize_as_user(answer);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->can_evaluate);
    EXPECT_TRUE(outcome->dialog_shown);
    EXPECT_EQ(outcome->allowed, answer);
  }
}

// The user's own answer at polkit's prompt decides, with no dialog: the right
// password allows, a wrong one refuses.
TEST_F(PolkitApprovalTest, AnAuthenticationAgentAnswersWithoutTheDialog) {
  for (auto [password, allowed] : {std::pair{std::string(kPassword), true}, std::pair{std::string("wrong"), false}}) {
    SCOPED_TRACE(allowed);
    pid_t agent = -1;
    auto outcome = authorize_as_user(true, [&](pid_t subject) { agent = start_tty_agent(subject, password); });
    stop_tty_agent(agent);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->can_evaluate);
    EXPECT_FALSE(outcome->dialog_shown);
    EXPECT_EQ(outcome->allowed, allowed);
  }
}

}  // namespace
}  // namespace tarnwick::desktop
