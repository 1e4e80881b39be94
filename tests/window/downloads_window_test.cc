// A download from the page asks where to save it: a save dialog with the
// suggested name, driven here by real key presses. Cancelled, nothing is
// written; saved, the file holds the page's bytes and only its owner may read
// it; over an existing file, the dialog asks first.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "tests/support/temp_folder.h"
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
    eventually([&] { return !(dialog = window_titled(kDialogTitle)).empty(); });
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

// Saving into a folder that another user can write (0777, no sticky bit).
// That user swaps every folder the program makes there for a link while the
// download runs: to the saving user's ~/.ssh, to empty it, or to a folder of
// their own, to read the export. Neither may work: nothing outside what the
// download made is removed, the other user reads nothing, and the user gets
// the whole file or a clear failure with nothing left behind.
//
// The page comes from a loopback server standing in for the development
// server of the development build (the same program otherwise), so that the
// download comes over the network and can be held half-way. The program runs
// as root, the other user is `nobody`.

constexpr int kDevServerPort = 5176;
constexpr char kSecret[] = "hunter2";

// The other user: swaps each real folder that appears in `shared` for a link
// to `target` (the old one moved aside) and reports each swap; opens every
// file it can in `shared` and in its own folder `loot`; once its input
// closes, prints whatever those files held.
constexpr char kAttacker[] = R"(
import os, select, sys
shared, target, loot = sys.argv[1:4]
held, swapped = {}, set()
def grab(folder, name):
    path = os.path.join(folder, name)
    if path not in held and os.path.isfile(path):
        try:
            held[path] = open(path, "rb")
        except OSError:
            pass
while True:
    for name in os.listdir(shared):
        path = os.path.join(shared, name)
        grab(shared, name)
        if name in swapped or name.endswith(".moved") or os.path.islink(path) or not os.path.isdir(path):
            continue
        os.rename(path, path + ".moved")
        os.symlink(target, path)
        swapped.add(name)
        print("swapped", name, flush=True)
    for folder, _, files in os.walk(loot):
        for name in files:
            grab(folder, name)
    if select.select([sys.stdin], [], [], 0.005)[0]:
        break
for path, file in held.items():
    print("read", path, file.read().decode(errors="replace"), flush=True)
print("end", flush=True)
)";

// The export: big enough that half of it is a real part.
std::string large_export() {
  std::string text = "名稱,密碼\nexample," + std::string(kSecret) + "\n";
  for (int row = 0; text.size() < 64 * 1024; ++row) text += "row" + std::to_string(row) + ",padding\n";
  return text;
}

// The page: a press of "d" follows a link to the export, which the server
// sends as an attachment.
constexpr char kPageScript[] = R"(
document.addEventListener("keydown", (event) => {
  if (event.key !== "d") return;
  const link = document.createElement("a");
  link.href = "/vault-export.csv";
  link.download = "vault-export.csv";
  document.body.appendChild(link);
  link.click();
});
fetch("/ready", { method: "POST", body: "{}" });
)";

// Every process below `ancestor` whose name starts with `prefix`.
std::vector<pid_t> descendants_named(pid_t ancestor, const std::string& prefix) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string leaf = entry.path().filename().string();
    if (leaf.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!trimmed(read_file(entry.path() / "comm")).starts_with(prefix)) continue;
    for (pid_t at = std::stoi(leaf); at > 1;) {
      const std::string status = read_file("/proc/" + std::to_string(at) + "/status");
      const auto line = status.find("PPid:");
      if (line == std::string::npos) break;
      at = std::stoi(status.substr(line + 5));
      if (at == ancestor) {
        found.push_back(std::stoi(leaf));
        break;
      }
    }
  }
  return found;
}

std::map<std::string, std::string> files_in(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files[entry.path().filename()] = entry.is_regular_file() ? read_file(entry.path()) : "(not a file)";
  }
  return files;
}

class SharedFolderDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home_.empty());
    ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr);
    fs::remove(home_ / kSuggestedName);  // the tests share the private desktop's home
    nobody_ = getpwnam("nobody");
    ASSERT_NE(nobody_, nullptr);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);

    // /tmp/x (0755) holds the shared folder and the other user's own.
    ASSERT_EQ(chmod(outer_.path().c_str(), 0755), 0);
    fs::create_directory(shared_);
    ASSERT_EQ(chmod(shared_.c_str(), 0777), 0);
    fs::create_directory(loot_);
    ASSERT_EQ(chown(loot_.c_str(), nobody_->pw_uid, nobody_->pw_gid), 0);
    ASSERT_EQ(chmod(loot_.c_str(), 0700), 0);

    // The user's SSH folder, which nothing may reach.
    fs::remove_all(ssh_);
    fs::create_directory(ssh_);
    fs::permissions(ssh_, fs::perms(0700));
    for (const char* name : {"authorized_keys", "config", "id_ed25519", "tarnwick_config"}) {
      write_file(ssh_ / name, std::string(name) + " of the user\n");
    }
    ssh_before_ = files_in(ssh_);

    // The save dialog opens in the shared folder: it is the user's download folder.
    fs::create_directories(user_dirs_.parent_path());
    write_file(user_dirs_, "XDG_DOWNLOAD_DIR=\"" + shared_.string() + "\"\n");
    ASSERT_TRUE(server_.listening()) << "port " << kDevServerPort << " on 127.0.0.1 is taken";
  }

  void TearDown() override {
    let_go();
    fs::remove(user_dirs_);
  }

  LoopbackServer::Reply serve(const HttpRequest& request) {
    if (request.path == "/" || request.path == "/index.html") {
      return {200, "text/html; charset=utf-8",
              "<!doctype html><meta charset=utf-8><title>download</title><script src=\"/page.js\"></script>"};
    }
    if (request.path == "/page.js") return {200, "text/javascript", kPageScript};
    if (request.path != "/vault-export.csv") return {404, "", ""};
    // Half the export goes out, then the server waits for the test.
    return {200, "text/csv", body_, "Content-Disposition: attachment; filename=\"vault-export.csv\"\r\n", [this] {
              std::unique_lock lock(mutex_);
              held_ = true;
              changed_.notify_all();
              changed_.wait_for(lock, 60s, [&] { return released_; });
            }};
  }

  void let_go() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // Starts the program and the download, and waits until the save dialog is
  // open and half the export is out.
  std::string start_download(Program& program) {
    if (!server_.wait_for("/ready", 60s)) return "";
    const std::string main = window_of(program.pid());
    press(main, "d");
    std::string dialog;
    eventually(
        [&] {
          for (const auto& id : windows_of(program.pid())) {
            if (title_of(id) == kDialogTitle) dialog = id;
          }
          return !dialog.empty();
        });
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kGenerousWait, [&] { return held_; })) return "";
    return dialog;
  }

  static fs::path home() {
    const char* home = std::getenv("HOME");
    return home ? home : "";
  }

  fs::path home_ = home();
  const passwd* nobody_ = nullptr;
  TempFolder outer_{"tarnwick-shared"};
  fs::path shared_ = outer_ / "shared";
  fs::path loot_ = outer_ / "loot";
  fs::path ssh_ = home_ / ".ssh";
  fs::path user_dirs_ = home_ / ".config/user-dirs.dirs";
  fs::path saved_ = shared_ / "vault-export.csv";
  std::map<std::string, std::string> ssh_before_;
  const std::string body_ = large_export();

  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  LoopbackServer server_{{kDevServerPort}, [this](const HttpRequest& request) { return serve(request); }};
};

struct Swap {
  const char* name;
  bool to_ssh_folder;  // else: to the other user's own folder
};

class SharedFolderSwap : public SharedFolderDownload, public ::testing::WithParamInterface<Swap> {};

TEST_P(SharedFolderSwap, ReachesNothingOutsideAndLeavesTheUserTheWholeFile) {
  ChildProcess attacker({"/usr/bin/python3", "-I", "-c", kAttacker, shared_.string(),
                         GetParam().to_ssh_folder ? ssh_.string() : loot_.string(), loot_.string()},
                        {.env = {"HOME=/"}, .user = RunAs{nobody_->pw_uid, nobody_->pw_gid}});
  ASSERT_TRUE(attacker.started());
  Program program({.executable = TARNWICK_DEVSERVER});
  const std::string dialog = start_download(program);
  ASSERT_FALSE(dialog.empty()) << program.error_output();

  // The other user wins the race with the network process for the folder
  // made when the dialog is answered, as one watching the folder can: the
  // network process is held until the swap is done (or found nothing to swap).
  const auto network = descendants_named(program.pid(), "WebKitNetwork");
  ASSERT_FALSE(network.empty());
  for (const pid_t pid : network) kill(pid, SIGSTOP);
  press(dialog, "Return");
  const auto swapped = attacker.read_line(5s);
  for (const pid_t pid : network) kill(pid, SIGCONT);
  let_go();

  EXPECT_TRUE(eventually([&] { return read_file(saved_) == body_; }, 30s));
  EXPECT_TRUE(closes_normally(program));  // every step of the download is over
  attacker.close_stdin();
  const ChildResult seen = attacker.finish();

  EXPECT_EQ(files_in(ssh_), ssh_before_) << swapped.value_or("nothing swapped");
  EXPECT_EQ(seen.out.find(kSecret), std::string::npos) << seen.out.substr(0, 2000);
  EXPECT_TRUE(read_file(saved_) == body_) << read_file(saved_).size() << " bytes saved";
  EXPECT_EQ(mode_of(saved_), 0600);
  EXPECT_EQ(traces_under(shared_, "vault-export.csv"), std::vector<fs::path>{saved_});
  EXPECT_EQ(traces_under(std::getenv("XDG_RUNTIME_DIR"), "vault-export.csv"), std::vector<fs::path>{});
  EXPECT_EQ(traces_under(home_, "vault-export.csv"), std::vector<fs::path>{});
  EXPECT_EQ(program.error_output(), "");
}

INSTANTIATE_TEST_SUITE_P(Links, SharedFolderSwap,
                         ::testing::Values(Swap{"ToTheSshFolder", true}, Swap{"ToTheOtherUsersFolder", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the user has no folder of their own to stage the download in (the
// runtime folder is open to all), saving into the shared folder fails with a
// clear text and writes nothing anywhere.
TEST_F(SharedFolderDownload, WithoutAPrivateFolderTheSaveFailsWithAClearTextAndWritesNothing) {
  const fs::path open_runtime = outer_ / "runtime";
  fs::create_directory(open_runtime);
  ASSERT_EQ(chmod(open_runtime.c_str(), 0777), 0);
  Program program({.executable = TARNWICK_DEVSERVER, .wrapper = {"env", "XDG_RUNTIME_DIR=" + open_runtime.string()}});
  const std::string chooser = start_download(program);
  ASSERT_FALSE(chooser.empty()) << program.error_output();
  press(chooser, "Return");
  let_go();

  std::string message;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& id : windows_of(program.pid())) {
          if (id != chooser && title_of(id) == kDialogTitle) message = id;
        }
        return !message.empty();
      },
      20s))
      << "no failure message";
  press(message, "Return");
  EXPECT_TRUE(eventually([&] { return windows_of(program.pid()).size() == 1; }));
  EXPECT_TRUE(closes_normally(program));

  EXPECT_EQ(files_in(shared_), (std::map<std::string, std::string>{}));
  EXPECT_EQ(traces_under(open_runtime, "vault-export.csv"), std::vector<fs::path>{});
  EXPECT_EQ(traces_under(home_, "vault-export.csv"), std::vector<fs::path>{});
  EXPECT_EQ(files_in(ssh_), ssh_before_);
}

// A small file system of its own in `at`, mounted for a test (as root) and
// unmounted when it goes.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(fs::path at) : at_(std::move(at)) {
    fs::create_directory(at_);
    mounted_ = mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k,mode=0755") == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

// The texts of the labels of the program's alerts, as a screen reader finds
// them on the accessibility bus.
std::vector<std::string> alert_texts(pid_t pid) {
  constexpr char kReader[] = R"PY(
import json, sys, gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi
def children(node):
    return [c for c in (node.get_child_at_index(i) for i in range(node.get_child_count())) if c is not None]
def label_texts(node):
    own = [node.get_name() or ""] if node.get_role() == Atspi.Role.LABEL else []
    return own + [text for child in children(node) for text in label_texts(child)]
alerts = [w for app in children(Atspi.get_desktop(0)) if app.get_process_id() == int(sys.argv[1])
          for w in children(app) if w.get_role() == Atspi.Role.ALERT]
print(json.dumps([text for alert in alerts for text in label_texts(alert)]))
)PY";
  const auto ran = run_command({"/usr/bin/python3", "-c", kReader, std::to_string(pid)},
                               {.in = Stream::kNull, .err = Stream::kNull});
  const auto texts = nlohmann::json::parse(ran.out, nullptr, false);
  if (!texts.is_array()) return {};
  return texts.get<std::vector<std::string>>();
}

// A save that fails inside WebKit, after the user chose where: the disk is
// full, or the network process goes mid-download. Either way the user is
// told which file was not saved and why, and nothing of it is left: not in
// the chosen folder, not in the runtime folder.
struct WebKitFailure {
  const char* name;
  bool kill_network_process;  // else: the file system is too small
};

class FailedSave : public SharedFolderDownload, public ::testing::WithParamInterface<WebKitFailure> {};

TEST_P(FailedSave, SaysWhichFileWasNotSavedAndWhyAndLeavesNothing) {
  const WebKitFailure c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "the test makes folders of root's and mounts a file system";
  const fs::path folder = outer_ / "chosen";
  std::optional<SmallFileSystem> full_soon;
  if (c.kill_network_process) {
    fs::create_directory(folder);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  } else {
    full_soon.emplace(folder);
    ASSERT_TRUE(full_soon->mounted()) << "no small file system at " << folder << ": " << full_soon->error();
  }
  write_file(user_dirs_, "XDG_DOWNLOAD_DIR=\"" + folder.string() + "\"\n");
  Program program({.executable = TARNWICK_DEVSERVER});
  const std::string chooser = start_download(program);
  ASSERT_FALSE(chooser.empty()) << program.error_output();
  press(chooser, "Return");
  if (c.kill_network_process) {
    // Once the network process writes the file in its private folder, it goes.
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& trace : traces_under(folder, "vault-export.csv")) {
            if (trace.parent_path().filename().string().starts_with(".tarnwick-download")) return true;
          }
          return false;
        },
        20s))
        << "the download never started writing";
    const auto network = descendants_named(program.pid(), "WebKitNetwork");
    ASSERT_FALSE(network.empty());
    for (const pid_t pid : network) kill(pid, SIGKILL);
  }
  let_go();

  const std::string expected_start = "\u200E無法儲存「\u2068vault-export.csv\u2069」：";
  const auto names_the_file = [&](const std::string& text) { return text.starts_with(expected_start); };
  std::vector<std::string> texts;
  ASSERT_TRUE(eventually(
      [&] {
        texts = alert_texts(program.pid());
        return std::any_of(texts.begin(), texts.end(), names_the_file);
      },
      30s))
      << "no failure dialog naming the file; the program's alerts say " << nlohmann::json(texts).dump() << "\n"
      << program.error_output();
  const std::string text = *std::find_if(texts.begin(), texts.end(), names_the_file);
  EXPECT_TRUE(text.ends_with("。")) << text;
  EXPECT_GT(text.size(), expected_start.size() + std::strlen("。")) << "no reason given: " << text;
  shell_output("import -window root '" + std::string(TARNWICK_BINARY_DIR) + "/download-failed-" + c.name + ".png'");

  std::string message;
  for (const auto& id : windows_of(program.pid())) {
    if (title_of(id) == kDialogTitle) message = id;
  }
  ASSERT_FALSE(message.empty());
  press(message, "Return");
  EXPECT_TRUE(eventually([&] { return windows_of(program.pid()).size() == 1; })) << "the failure dialog stays";
  EXPECT_TRUE(closes_normally(program));

  EXPECT_EQ(files_in(folder), (std::map<std::string, std::string>{}));
  EXPECT_EQ(traces_under(std::getenv("XDG_RUNTIME_DIR"), "vault-export.csv"), std::vector<fs::path>{});
  EXPECT_EQ(traces_under(home_, "vault-export.csv"), std::vector<fs::path>{});
}

INSTANTIATE_TEST_SUITE_P(InsideWebKit, FailedSave,
                         ::testing::Values(WebKitFailure{"FileSystemFull", false},
                                           WebKitFailure{"NetworkProcessKilled", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a program that ended mid-download left in the runtime folder is gone
// once the program starts again; nothing else there is touched: not a
// folder of another name or owner, not what a link of our naming leads to,
// not a private folder whose download still runs (it is locked).
TEST(AbandonedDownloads, OnlyOurOwnUnlockedFoldersInTheRuntimeFolderGoAtStart) {
  if (geteuid() != 0) GTEST_SKIP() << "the test makes a folder of another user's";
  TempFolder runtime("tarnwick-runtime");
  ASSERT_EQ(chmod(runtime.path().c_str(), 0700), 0);
  TempFolder elsewhere("tarnwick-elsewhere");
  const fs::path root = runtime.path();
  const auto folder_with_file = [](const fs::path& folder) {
    fs::create_directory(folder);
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    write_file(folder / "vault-export.csv", "example,hunter2\n");
  };
  folder_with_file(root / ".tarnwick-download-Abandoned001");
  folder_with_file(root / ".tarnwick-download-StillRunning");
  folder_with_file(root / ".tarnwick-download-OtherUsers12");
  ASSERT_EQ(chown((root / ".tarnwick-download-OtherUsers12").c_str(), 65534, 65534), 0);
  folder_with_file(root / ".tarnwick-download-short");
  folder_with_file(root / "tarnwick-download-NotOurName01");
  folder_with_file(elsewhere / "target");
  fs::create_directory_symlink(elsewhere / "target", root / ".tarnwick-download-LinkElsewher");
  write_file(root / ".tarnwick-download-PlainFile001", "not a folder\n");

  // The download of another instance still runs in this one.
  tarnwick::UniqueFd running(
      open((root / ".tarnwick-download-StillRunning").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(running.get(), 0);
  ASSERT_EQ(flock(running.get(), LOCK_EX), 0);

  std::set<std::string> before;
  for (const auto& entry : fs::directory_iterator(root)) before.insert(entry.path().filename());

  // The sweep is done before the window is made.
  Program program({.wrapper = {"env", "XDG_RUNTIME_DIR=" + root.string()}});
  ASSERT_FALSE(window_of(program.pid()).empty()) << program.error_output();

  std::set<std::string> after;
  for (const auto& entry : fs::directory_iterator(root)) after.insert(entry.path().filename());
  std::set<std::string> expected = before;
  expected.erase(".tarnwick-download-Abandoned001");
  std::set<std::string> ours;
  std::set_intersection(after.begin(), after.end(), before.begin(), before.end(), std::inserter(ours, ours.end()));
  EXPECT_EQ(ours, expected);
  EXPECT_EQ(read_file(fs::path(elsewhere / "target") / "vault-export.csv"), "example,hunter2\n");
  EXPECT_EQ(read_file(root / ".tarnwick-download-StillRunning" / "vault-export.csv"), "example,hunter2\n");
  EXPECT_TRUE(closes_normally(program));
}

}  // namespace
