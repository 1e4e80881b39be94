// A download from the page asks where to save it: a save dialog with the
// suggested name, driven here by real key presses. Cancelled, nothing is
// written; saved, the file holds the page's bytes and only its owner may read
// it; over an existing file, the dialog asks first.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/window/program_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarnwick::testing;

constexpr char kDialogTitle[] = "另存新檔";
constexpr char kSuggestedName[] = "vault-export.csv";

std::string export_text(int press) { return "名稱,密碼\nexample,hunter2\npress," + std::to_string(press) + "\n"; }

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Real key presses (XTEST) into the window, once it has the focus.
void press(const std::string& window, const std::string& keys) {
  shell_output("xdotool windowactivate --sync " + window + " >/dev/null 2>&1");
  shell_output("xdotool key --clearmodifiers " + keys);
}

std::string title_of(const std::string& window) { return trimmed(shell_output("xdotool getwindowname " + window)); }

// Every file and folder under `root` whose name is `name` or that the
// download machinery left behind.
std::vector<fs::path> traces_under(const fs::path& root, const std::string& name) {
  std::vector<fs::path> found;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string leaf = it->path().filename().string();
    if (leaf == name || leaf.starts_with(".tarnwick-download") || leaf.ends_with(".wkdownload")) {
      found.push_back(it->path());
    }
  }
  return found;
}

class DownloadDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    home_ = home;
    fs::remove(home_ / kSuggestedName);  // the tests share the private desktop's home
    // The file chooser asks the system bus about volumes; a system bus of the
    // test machine that drops it would only add warnings. None is needed.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    ASSERT_TRUE(listener_.listening());
    program_ = std::make_unique<Program>();
    ASSERT_TRUE(listener_.wait_for("/started", 60s)) << program_->error_output();
    main_ = window_of(program_->pid());
    ASSERT_FALSE(main_.empty());
  }

  void TearDown() override {
    if (program_) {
      EXPECT_EQ(program_->error_output(), "");
    }
  }

  // Makes the page start a download; the save dialog that opens for it.
  std::string start_download() {
    press(main_, "d");
    std::string dialog;
    eventually([&] { return !(dialog = window_titled(kDialogTitle)).empty(); }, 20s);
    return dialog;
  }

  // A window of the program, other than the main one and `besides`, that
  // opened on top (the overwrite question).
  std::string other_window(const std::string& besides) {
    std::string found;
    eventually([&] {
      for (const auto& id : windows_of(program_->pid())) {
        if (id != main_ && id != besides) found = id;
      }
      return !found.empty();
    });
    return found;
  }

  std::string window_titled(const std::string& title) {
    for (const auto& id : windows_of(program_->pid())) {
      if (title_of(id) == title) return id;
    }
    return "";
  }

  bool dialog_closed() {
    return eventually([&] { return windows_of(program_->pid()).size() == 1; });
  }

  fs::path home_;
  ReportListener listener_;
  std::unique_ptr<Program> program_;
  std::string main_;
};

TEST_F(DownloadDialog, CancelWritesNothingAndSaveWritesThePageBytesForTheOwnerOnly) {
  // Cancelled: no file, no leftovers anywhere in the home folder.
  const std::string first = start_download();
  ASSERT_FALSE(first.empty()) << "no save dialog for the download";
  press(first, "Escape");
  ASSERT_TRUE(dialog_closed());
  std::this_thread::sleep_for(1s);  // time for a download that should not run
  EXPECT_EQ(traces_under(home_, kSuggestedName), std::vector<fs::path>{});

  // Saved under the suggested name in the start folder (the home folder here).
  const std::string second = start_download();
  ASSERT_FALSE(second.empty());
  press(second, "Return");
  ASSERT_TRUE(dialog_closed());
  const fs::path saved = home_ / kSuggestedName;
  ASSERT_TRUE(eventually([&] { return fs::exists(saved); })) << "nothing saved at " << saved;
  EXPECT_EQ(read_file(saved), export_text(2));
  struct stat info {};
  ASSERT_EQ(stat(saved.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(traces_under(home_, kSuggestedName), std::vector<fs::path>{saved});
}

TEST_F(DownloadDialog, AnExistingFileIsReplacedOnlyWhenTheUserSaysSo) {
  const fs::path existing = home_ / kSuggestedName;
  { std::ofstream(existing) << "old backup\n"; }
  fs::permissions(existing, fs::perms(0644));

  // Declined at the question, then cancelled: the old file stays as it was.
  const std::string first = start_download();
  ASSERT_FALSE(first.empty());
  press(first, "Return");
  const std::string question = other_window(first);
  ASSERT_FALSE(question.empty()) << "no question before replacing the file";
  press(question, "Escape");
  ASSERT_TRUE(eventually([&] { return windows_of(program_->pid()).size() == 2; }));
  press(first, "Escape");
  ASSERT_TRUE(dialog_closed());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(read_file(existing), "old backup\n");
  EXPECT_EQ(static_cast<int>(fs::status(existing).permissions()), 0644);

  // Confirmed: the new bytes, readable by the owner alone.
  const std::string second = start_download();
  ASSERT_FALSE(second.empty());
  press(second, "Return");
  const std::string confirm = other_window(second);
  ASSERT_FALSE(confirm.empty());
  press(confirm, "Return");
  ASSERT_TRUE(dialog_closed());
  ASSERT_TRUE(eventually([&] { return read_file(existing) == export_text(2); })) << read_file(existing);
  EXPECT_EQ(static_cast<int>(fs::status(existing).permissions()), 0600);
  EXPECT_EQ(traces_under(home_, kSuggestedName), std::vector<fs::path>{existing});
}

}  // namespace
