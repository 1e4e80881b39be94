// The files written for the SSH client, read back by OpenSSH's own tools.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tuple>

#include "desktop/ssh_config_writer.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace tarnwick::desktop {
namespace {

using testing::read_existing_file;
using testing::shell_output;
using testing::TempFolder;

// Fixtures folder with a trailing slash, so that fixture file names can be appended directly.
const std::string kFixtures = testing::fixtures_folder().string() + "/";

// Strips trailing newlines and spaces. This lets fingerprint fixtures be searched for as
// substrings, and makes rfind(' ') below land on the space before a key's comment field rather
// than on a final newline.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

TEST(ConfigWriterWithOpenSsh, ClientReadsTheManagedConfigKeysAndKnownHosts) {
  TempFolder home;
  const std::string socket = home / ".tarnwick/agent.sock";
  const std::string config =
      "Host web-1\n"
      "  HostName 127.0.0.1\n"
      "  Port 2222\n"
      "  User deploy\n"
      "  IdentityAgent \"" +
      socket +
      "\"\n"
      "  IdentitiesOnly yes\n"
      "  IdentityFile ~/.tarnwick/keys/web-1.pub\n"
      "  UserKnownHostsFile ~/.tarnwick/known_hosts\n";
  const std::string ed25519 = read_existing_file(kFixtures + "openssh-ed25519.pub");
  const std::string rsa = read_existing_file(kFixtures + "openssh-rsa2048.pub");
  // Each entry is host, key type and key blob, with the comment cut off, because the writer
  // refuses known-hosts lines that are not exactly three fields. The blank line, the indent and
  // the trailing spaces around the second entry must be dropped and trimmed away before writing.
  const std::string known_hosts = "[127.0.0.1]:2222 " + trimmed(ed25519).substr(0, trimmed(ed25519).rfind(' ')) +
                                  "\n\n   other.example " + trimmed(rsa).substr(0, trimmed(rsa).rfind(' ')) + "  \n";
  // The lookup returns the temporary folder as home, so the call never touches the real one.
  auto result = vault_ssh_config_write(config, std::vector<PublicKeyFile>{{"web-1", ed25519}, {"db.internal", rsa}},
                                       known_hosts, [&] { return home.path(); });
  ASSERT_TRUE(result.has_value()) << result.error();

  int status = 0;
  // `ssh -G` prints the configuration resolved for one host without connecting, one lower-case
  // keyword per line. `-F` makes it read only the managed file that was written, and stderr is
  // discarded so only the settings are compared.
  const std::string settings =
      shell_output("HOME='" + home.path() + "' ssh -F '" + result->path + "' -G web-1 2>/dev/null", &status);
  ASSERT_EQ(status, 0) << settings;
  // The newlines on both sides make each search match a whole output line, not a prefix of a
  // longer value.
  EXPECT_NE(settings.find("\nidentityagent " + socket + "\n"), std::string::npos) << settings;
  EXPECT_NE(settings.find("\nidentitiesonly yes\n"), std::string::npos) << settings;
  EXPECT_NE(settings.find("\nidentityfile ~/.tarnwick/keys/web-1.pub\n"), std::string::npos) << settings;
  EXPECT_NE(settings.find("\nport 2222\n"), std::string::npos) << settings;

  // The key files and the known-hosts file are what ssh-keygen reads as keys.
  EXPECT_NE(shell_output("ssh-keygen -lf '" + home.path() + "/.tarnwick/keys/web-1.pub'")
                .find(trimmed(read_existing_file(kFixtures + "openssh-ed25519.fingerprint"))),
            std::string::npos);
  EXPECT_NE(shell_output("ssh-keygen -lf '" + home.path() + "/.tarnwick/keys/db.internal.pub'")
                .find(trimmed(read_existing_file(kFixtures + "openssh-rsa2048.fingerprint"))),
            std::string::npos);
  // ssh-keygen lists each known-hosts entry with its host, so both hosts must appear and the exit
  // status must be zero.
  const std::string listed = shell_output("ssh-keygen -lf '" + home.path() + "/.tarnwick/known_hosts'", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(listed.find("[127.0.0.1]:2222"), std::string::npos) << listed;
  EXPECT_NE(listed.find("other.example"), std::string::npos) << listed;

  // OpenSSH expands "~" in Include from the user database, not from HOME, so
  // the header is checked as text.
  EXPECT_EQ(read_existing_file(home / ".ssh/config").rfind(ssh_config_header, 0), 0u);
}

// Both configurations kept in a dotfiles folder and linked into ~/.ssh: the
// client, given the links, reads what was written through them.
TEST(ConfigWriterWithOpenSsh, ClientReadsConfigurationsWrittenThroughLinks) {
  TempFolder home;
  ASSERT_EQ(::mkdir((home / ".ssh").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home / "dotfiles").c_str(), 0700), 0);
  testing::write_file(home / "dotfiles/ssh_config", "Host old\n  HostName 192.0.2.7\n");
  testing::write_file(home / "dotfiles/tarnwick_config", "");
  // Both links are relative to ".ssh", so "../dotfiles" resolves beside it. This is the usual
  // shape of links that a dotfiles manager makes.
  ASSERT_EQ(::symlink("../dotfiles/ssh_config", (home / ".ssh/config").c_str()), 0);
  ASSERT_EQ(::symlink("../dotfiles/tarnwick_config", (home / ".ssh/tarnwick_config").c_str()), 0);
  // No key files and an empty known-hosts text: only the two configuration files matter here.
  auto result =
      vault_ssh_config_write("Host web-1\n  HostName 127.0.0.1\n  Port 2222\n", {}, "", [&] { return home.path(); });
  ASSERT_TRUE(result.has_value()) << result.error();
  // The old user configuration has no Include line, so the header is added through the link.
  EXPECT_TRUE(result->include_added);

  // For each linked file, the link must still be a link after the write, and ssh, reading through
  // it, must find a setting from its content: the new managed host, or the user's old host kept
  // behind the header.
  for (const auto& [file, host, expected] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {".ssh/tarnwick_config", "web-1", "\nport 2222\n"},
           {".ssh/config", "old", "\nhostname 192.0.2.7\n"},
       }) {
    struct stat info {};
    ASSERT_EQ(::lstat((home / file).c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << file;
    int status = 0;
    const std::string settings =
        shell_output("HOME='" + home.path() + "' ssh -F '" + (home / file) + "' -G " + host + " 2>/dev/null", &status);
    ASSERT_EQ(status, 0) << file << settings;
    EXPECT_NE(settings.find(expected), std::string::npos) << file << settings;
  }
  // The header landed in the link's target in the dotfiles folder, not in a new plain file in
  // ~/.ssh.
  EXPECT_EQ(read_existing_file(home / "dotfiles/ssh_config").rfind(ssh_config_header, 0), 0u);
}

}  // namespace
}  // namespace tarnwick::desktop
