#include "agent/peer_identity.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace tarnwick::agent {
namespace {

std::string own_executable_name() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

TEST(PeerIdentity, LinuxBackendReadsTheKernelsRecord) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const auto identity = system_peer_identity();
  const auto credentials = identity->credentials(pair[0]);
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->pid, ::getpid());
  EXPECT_EQ(credentials->uid, ::geteuid());
  EXPECT_EQ(credentials->gid, ::getegid());
  EXPECT_EQ(identity->process_name(credentials->pid), own_executable_name());
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(PeerIdentity, FailuresGiveNothingOrAnEmptyName) {
  const auto identity = system_peer_identity();
  const int not_a_socket = ::dup(0);
  EXPECT_FALSE(identity->credentials(not_a_socket));
  ::close(not_a_socket);
  EXPECT_FALSE(identity->credentials(-1));
  EXPECT_EQ(identity->process_name(0), "");
  EXPECT_EQ(identity->process_name(-5), "");
  EXPECT_EQ(identity->process_name(INT_MAX), "");
}

// A process may call itself anything (comm); the name shown is its
// executable's, which it did not choose at run time.
TEST(PeerIdentity, ARenamedProcessIsNamedByItsExecutable) {
  char saved[17] = {};
  ASSERT_EQ(::prctl(PR_GET_NAME, saved), 0);
  ASSERT_EQ(::prctl(PR_SET_NAME, "ssh"), 0);
  const std::string name = system_peer_identity()->process_name(::getpid());
  ::prctl(PR_SET_NAME, saved);
  EXPECT_EQ(name, own_executable_name());
  EXPECT_NE(name, "ssh");
}

// Names are read as lossy UTF-8 from wherever they come: an executable's file
// name, or comm for a process whose executable cannot be read (a zombie).
TEST(PeerIdentity, NamesAreReadAsLossyUtf8FromTheExecutableOrElseComm) {
  const std::string raw =
      "\xff"
      "ab\xe5\x90\x8d";
  const std::string shown =
      "\xEF\xBF\xBD"
      "ab\xe5\x90\x8d";
  const auto identity = system_peer_identity();

  tarnwick::testing::TempFolder folder("tarnwick-peer");
  // Longer than comm's 15 bytes, so only the executable gives all of it.
  const std::string program = folder / (raw + "-long-file-name");
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::string from_executable;
  {
    tarnwick::testing::ChildProcess sleeper({program, "30"});
    ASSERT_TRUE(sleeper.started());
    // Named by its executable once it has run it; the child sleeps longer
    // than this waits.
    tarnwick::testing::eventually(
        [&] {
          from_executable = identity->process_name(sleeper.pid());
          return from_executable == shown + "-long-file-name";
        },
        std::chrono::seconds(25), std::chrono::milliseconds(10));
  }
  EXPECT_EQ(from_executable, shown + "-long-file-name");

  // A zombie keeps its comm but has no executable any more. The child names
  // itself, so it is a fork that runs no more than that.
  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) {
    ::prctl(PR_SET_NAME, raw.c_str());
    ::_exit(0);
  }
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);  // exited, not reaped
  EXPECT_EQ(identity->process_name(zombie), shown);
  ::waitpid(zombie, nullptr, 0);
}

}  // namespace
}  // namespace tarnwick::agent
