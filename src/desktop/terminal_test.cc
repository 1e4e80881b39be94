#include "desktop/terminal.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace tarnwick::desktop {
namespace {

using namespace std::string_literals;
using testing::eventually;
using testing::read_existing_file;
using testing::TempFolder;
using testing::write_file;

TEST(TerminalScript, TheTwoScripts) {
  EXPECT_EQ(terminal_script("web-1", true),
            "tell application \"iTerm\"\nactivate\ncreate window with default profile command \"ssh web-1\"\nend tell");
  EXPECT_EQ(terminal_script("web-1", false),
            "tell application \"Terminal\"\nactivate\ndo script \"ssh web-1\"\nend tell");
}

// The dangling link gives false because stat follows the link to a target that does not exist.
TEST(TerminalScript, ItermPresenceFollowsLinks) {
  TempFolder folder;
  ASSERT_EQ(::mkdir((folder / "iTerm.real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((folder / "iTerm.real").c_str(), (folder / "iTerm.app").c_str()), 0);
  ASSERT_EQ(::symlink((folder / "gone").c_str(), (folder / "dangling.app").c_str()), 0);
  EXPECT_TRUE(iterm_present(folder / "iTerm.app"));
  EXPECT_FALSE(iterm_present(folder / "dangling.app"));
  EXPECT_FALSE(iterm_present(folder / "absent.app"));
}

// Each of these aliases fails the alias check, so the launcher's started list must stay empty.
TEST(OpenTerminal, RefusedAliasesStartNothing) {
  for (const char* alias : {"-oProxyCommand=x", "a b", "a\"b", "", "a;b", "\xE4\xB8\xAD"}) {
    platform::RecordingTerminalLauncher launcher;
    launcher.programs = {"osascript", "x-terminal-emulator"};
    Status opened = vault_open_terminal(alias, launcher);
    ASSERT_FALSE(opened.has_value()) << alias;
    EXPECT_EQ(opened.error(), "連線名稱只能有英數字與 . _ -");
    EXPECT_TRUE(launcher.started.empty());
  }
}

// The recorded argument list is the emulator's, so osascript is not among this launcher's programs
// here, and the failure is the one set as next_result.
TEST(OpenTerminal, StartFailureCarriesTheSystemText) {
  platform::RecordingTerminalLauncher launcher;
  launcher.next_result = fail("Permission denied (os error 13)");
  Status opened = vault_open_terminal("web-1", launcher);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "打不開終端機：Permission denied (os error 13)");
  ASSERT_EQ(launcher.started.size(), 1u);
  EXPECT_EQ(launcher.started[0], (std::vector<std::string>{"x-terminal-emulator", "-e", "ssh", "web-1"}));
}

// Real processes: stand-ins on a private search path record their arguments.
class OpenTerminalProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("PATH")) old_path_ = old;
    ::setenv("PATH", (bin_.path() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  void stand_in(const std::string& name) {
    // printf ends each argument with a NUL byte. The text goes to a .tmp file that is then
    // renamed, so a reader sees either no .args file or a complete one.
    write_file(bin_ / name, "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.args\"\n");
    ASSERT_EQ(::chmod((bin_ / name).c_str(), 0755), 0);
  }

  // The arguments the stand-in received, once it wrote them.
  std::string arguments_of(const std::string& name) {
    const std::string record = bin_ / (name + ".args");
    (void)eventually([&] { return ::access(record.c_str(), F_OK) == 0; });
    return ::access(record.c_str(), F_OK) == 0 ? read_existing_file(record) : "(not started)";
  }

  TempFolder bin_;
  std::string old_path_;
  platform::SystemTerminalLauncher launcher_;
};

TEST_F(OpenTerminalProcess, TerminalEmulatorGetsSshAndTheAliasAsSeparateArguments) {
  stand_in("x-terminal-emulator");
  ASSERT_TRUE(vault_open_terminal("web-1", launcher_).has_value());
  // The s suffix keeps the embedded NUL bytes in the expected string.
  EXPECT_EQ(arguments_of("x-terminal-emulator"), "-e\0ssh\0web-1\0"s);

  Status refused = vault_open_terminal("web 1", launcher_);
  EXPECT_FALSE(refused.has_value());
}

TEST_F(OpenTerminalProcess, OsascriptGetsTheScriptWhenOnThePath) {
  stand_in("osascript");
  stand_in("x-terminal-emulator");
  ASSERT_TRUE(vault_open_terminal("db.internal", launcher_).has_value());
  EXPECT_EQ(arguments_of("osascript"), "-e\0"s + terminal_script("db.internal", iterm_present()) + "\0"s);
  EXPECT_FALSE(testing::exists(bin_ / "x-terminal-emulator.args"));
}

TEST_F(OpenTerminalProcess, NoTerminalAtAll) {
  ::setenv("PATH", bin_.path().c_str(), 1);
  Status opened = vault_open_terminal("web-1", launcher_);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "打不開終端機：No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tarnwick::desktop
