/*
 * Tests for the terminal launcher. The recording double checks which terminal emulator is chosen.
 * Scripts in temporary folders, with PATH swapped for each test's duration, check the search-path
 * lookup. The system launcher is checked to pass each argument unchanged, never through a shell,
 * to reap its children, and to report start failures as the system's text with its number.
 */
#include "platform/terminal_launcher.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace tarnwick::platform {
namespace {

// Sets PATH for its own lifetime, then restores the old value, or unsets PATH if it was unset
// before, so one test's PATH never reaches the next.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  // Empty when PATH was unset at construction; the destructor tells restoring from unsetting by
  // this.
  std::optional<std::string> old_;
};

// A temporary folder that can hold small scripts for the search path.
class Folder : public tarnwick::testing::TempFolder {
 public:
  Folder() : TempFolder("tarnwick-launcher") {}
  void script(const std::string& name, const std::string& body, mode_t mode = 0755) const {
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before chmod; mode 0644 leaves a present but non-executable file.
    std::ofstream(*this / name) << "#!/bin/sh\n" << body;
    ::chmod((*this / name).c_str(), mode);
  }
};

// Children of this process that have ended but were not reaped.
int zombie_children() {
  int zombies = 0;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = ::readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    // Entries without a readable stat file, such as ".", are skipped.
    if (!std::getline(stat, line)) continue;
    // The command name sits in parentheses and may hold spaces or ')', so fields are read from two
    // characters past the last ')': the state letter, then the parent's pid.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == ::getpid() && state == 'Z') ++zombies;
  }
  ::closedir(proc);
  return zombies;
}

TEST(TerminalEmulator, FirstFoundOfTheKnownTerminals) {
  struct Case {
    std::vector<std::string> present;
    std::vector<std::string> argv;
  };
  // Each case pairs xterm with one higher-ranked terminal, so rank decides rather than presence;
  // with nothing present the x-terminal-emulator form remains.
  for (const Case& c : std::vector<Case>{
           {{"xterm", "x-terminal-emulator"}, {"x-terminal-emulator", "-e", "ssh", "web-1"}},
           {{"xterm", "gnome-terminal"}, {"gnome-terminal", "--", "ssh", "web-1"}},
           {{"xterm", "konsole"}, {"konsole", "-e", "ssh", "web-1"}},
           {{"xterm", "xfce4-terminal"}, {"xfce4-terminal", "-x", "ssh", "web-1"}},
           {{"xterm"}, {"xterm", "-e", "ssh", "web-1"}},
           {{}, {"x-terminal-emulator", "-e", "ssh", "web-1"}},
       }) {
    RecordingTerminalLauncher launcher;
    launcher.programs = c.present;
    EXPECT_EQ(terminal_emulator_argv(launcher, {"ssh", "web-1"}), c.argv);
  }
}

TEST(SearchPath, FindsExecutableFilesOnly) {
  Folder a, b;
  a.script("tool", "", 0644);  // not executable
  ::mkdir((a.path() + "/dir").c_str(), 0755);
  b.script("tool", "");
  b.script("dir", "");
  // Both names in a are skipped (not executable, a folder), so both lookups go on to b; the empty
  // entry between is the current folder.
  ScopedPath path(a.path() + "::" + b.path());
  EXPECT_EQ(find_on_search_path("tool"), b.path() + "/tool");
  EXPECT_EQ(find_on_search_path("dir"), b.path() + "/dir");
  EXPECT_EQ(find_on_search_path("absent"), std::nullopt);
  EXPECT_EQ(find_on_search_path(b.path() + "/tool"), std::nullopt);
  SystemTerminalLauncher launcher;
  EXPECT_TRUE(launcher.has_program("tool"));
  EXPECT_FALSE(launcher.has_program("absent"));
}

TEST(SystemLauncher, StartsWithSeparateArgumentsAndReapsTheChild) {
  Folder bin;
  // Writes the arguments NUL-separated to a temporary file, then renames it, so the .args file
  // only ever appears complete.
  bin.script("recorder", "printf '%s\\0' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.args\"\n");
  ScopedPath path(bin.path() + ":/usr/bin:/bin");
  SystemTerminalLauncher launcher;
  const std::vector<std::string> argv = {"recorder", "-e", "ssh", "a b;$(touch x)", "line\nbreak"};
  ASSERT_TRUE(launcher.start(argv).has_value());

  const std::string record = bin.path() + "/recorder.args";
  ASSERT_TRUE(tarnwick::testing::eventually([&] { return ::access(record.c_str(), F_OK) == 0; }))
      << "the started program never wrote its arguments";
  std::ifstream in(record, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The length is given because the literal holds NULs: 3 + 4 + 15 + 11 = 33 bytes.
  EXPECT_EQ(text.str(), std::string("-e\0ssh\0a b;$(touch x)\0line\nbreak\0", 33));
  EXPECT_NE(::access((bin.path() + "/x").c_str(), F_OK), 0);

  // Polled, because a detached thread reaps the child at some later time.
  EXPECT_TRUE(tarnwick::testing::eventually([] { return zombie_children() == 0; }))
      << "the ended program was never reaped";
}

TEST(SystemLauncher, StartFailureIsTheSystemTextWithItsNumber) {
  Folder bin;
  bin.script("not-executable", "exit 0\n", 0644);
  // Only bin is searched: x-terminal-emulator is absent, and the 0644 script is found but cannot
  // run.
  ScopedPath path(bin.path());
  SystemTerminalLauncher launcher;
  for (const auto& [program, text] : std::vector<std::pair<std::string, std::string>>{
           {"x-terminal-emulator", "No such file or directory (os error 2)"},
           {"not-executable", "Permission denied (os error 13)"},
       }) {
    Status started = launcher.start({program, "-e", "ssh", "web-1"});
    ASSERT_FALSE(started.has_value()) << program;
    EXPECT_EQ(started.error(), text);
  }
}

}  // namespace
}  // namespace tarnwick::platform
