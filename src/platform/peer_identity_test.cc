/*
 * Checks the Linux backend against this process itself. A socket pair's peer is this very process,
 * and its name is compared with /proc/self/comm read up to the line feed.
 */
#include "platform/peer_identity.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick::platform {
namespace {

std::string own_comm() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(PeerIdentity, LinuxBackendReadsTheKernelsRecord) {
  int pair[2];
  // Both ends of the pair belong to this process, so the peer's credentials are its own effective
  // ids.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const auto identity = system_peer_identity();
  const auto credentials = identity->credentials(pair[0]);
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->pid, ::getpid());
  EXPECT_EQ(credentials->uid, ::geteuid());
  EXPECT_EQ(credentials->gid, ::getegid());
  EXPECT_EQ(identity->process_name(credentials->pid), own_comm()) << "no trailing line feed";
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
  // INT_MAX lies above any pid Linux hands out, so /proc has no such entry and open fails.
  EXPECT_EQ(identity->process_name(INT_MAX), "");
}

TEST(PeerIdentity, NamesAreReadAsLossyUtf8) {
  char saved[17] = {};
  ASSERT_EQ(::prctl(PR_GET_NAME, saved), 0);
  // The saved name is restored right after the read, so later tests see the process's own name
  // again.
  ASSERT_EQ(::prctl(PR_SET_NAME, "\xff" "ab\xe5\x90\x8d"), 0);
  const std::string name = system_peer_identity()->process_name(::getpid());
  ::prctl(PR_SET_NAME, saved);
  EXPECT_EQ(name, "\xEF\xBF\xBD" "ab\xe5\x90\x8d");
}

}  // namespace
}  // namespace tarnwick::platform
