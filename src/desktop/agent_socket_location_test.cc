/*
 * Checks the socket path built from given home folders: a trailing slash, the root folder, a
 * missing home and non-UTF-8 bytes. Also checks how find_home_folder() treats HOME. HomeVariable
 * saves HOME when built and restores or unsets it when destroyed, so a test that changes the
 * environment leaves it as it found it.
 */
#include "desktop/agent_socket_location.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/home_folder.h"

namespace tarnwick::desktop {
namespace {

// Restores HOME when the test is over.
class HomeVariable {
 public:
  HomeVariable() {
    if (const char* value = std::getenv("HOME")) saved_ = value;
  }
  ~HomeVariable() {
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(AgentSocketLocationTest, JoinsHomeTarnwickAndAgentSock) {
  struct Case {
    std::optional<std::string> home;
    std::string path;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"/home/ann", "/home/ann/.tarnwick/agent.sock"},
           {"/home/ann/", "/home/ann/.tarnwick/agent.sock"},  // no doubled separator
           {"/", "/.tarnwick/agent.sock"},
           {std::nullopt, "/tmp/.tarnwick/agent.sock"},
       }) {
    auto location = agent_socket_location(c.home);
    EXPECT_EQ(location.path, c.path);
    EXPECT_EQ(location.text, c.path);
  }
}

TEST(AgentSocketLocationTest, NonUtf8HomeKeepsItsBytesAndShowsReplacementCharacters) {
  auto location =
      agent_socket_location(std::string("/home/\xff\xfe"
                                        "x"));
  EXPECT_EQ(location.path, std::string("/home/\xff\xfe"
                                       "x/.tarnwick/agent.sock"));
  // \xff and \xfe are each invalid UTF-8, so text shows two replacement characters while path
  // keeps the original bytes.
  EXPECT_EQ(location.text, "/home/\uFFFD\uFFFDx/.tarnwick/agent.sock");
}

TEST(AgentSocketLocationTest, HomeVariableDecidesAndAnEmptyOneDefersToTheUserDatabase) {
  HomeVariable restore;
  setenv("HOME", "/srv/somebody/", 1);
  EXPECT_EQ(agent_socket_location(find_home_folder()).path, "/srv/somebody/.tarnwick/agent.sock");

  passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  // The user database may give an empty home folder. The expected path then falls back to /tmp,
  // just as it does for a missing home.
  std::string expected = std::string(entry->pw_dir) == ""
                             ? "/tmp/.tarnwick/agent.sock"
                             : join_path(join_path(entry->pw_dir, ".tarnwick"), "agent.sock");
  // An empty HOME and an unset HOME must both lead to the same answer from the user database.
  for (bool unset : {false, true}) {
    if (unset) {
      unsetenv("HOME");
    } else {
      setenv("HOME", "", 1);
    }
    EXPECT_EQ(agent_socket_location(find_home_folder()).path, expected);
  }
}

}  // namespace
}  // namespace tarnwick::desktop
