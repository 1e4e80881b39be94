// The page's web processes against the user's other programs. The program
// runs as an ordinary user (nobody when the test is root) in a private
// desktop of that user's own, from a copy made for the run: its page reads
// ~/.ssh and so holds a private key. Another process of the same user cannot
// open a web process's memory file nor find its memory in a core file, and
// cannot read the main process (where the agent's keys live) at all. (Under
// WebKit's sandbox it can still read a web process with process_vm_readv:
// shell/web_process_protection.h says why no flag closes that.) A program
// that finds no usable web-process extension gives its page to no web
// process.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/proc_files.h"
#include "tests/support/run_folder.h"
#include "tests/window/program_support.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::optional<RunAs> ordinary_user() {
  if (::geteuid() == 0) return RunAs{65534, 65534};  // nobody, nogroup
  return std::nullopt;
}

// The listener the desktop test page talks to (tests/desktop/page): it
// answers only the page whose agent socket lies in `root`, hands it the one
// command queued, and keeps what the page posts.
class PageDriver {
 public:
  PageDriver(const std::string& root, json command)
      : command_(std::move(command)),
        server_(PageGreeting(root), [this](const HttpRequest& request) { return respond(request); }) {}

  bool listening() const { return server_.listening(); }
  // Whether this run's page said hello.
  bool greeted() const { return server_.greeted(); }
  std::optional<json> wait_for(const std::string& path, std::chrono::seconds limit) {
    return server_.wait_for(path, limit);
  }

 private:
  LoopbackServer::Reply respond(const HttpRequest& request) {
    if (request.path == "/next") {
      {
        std::lock_guard lock(mutex_);
        if (!command_.is_null()) return {.status = 200, .content_type = "application/json", .body = command_.dump()};
      }
      // The page asks again at once; a short pause keeps it from spinning.
      std::this_thread::sleep_for(100ms);
      return {.status = 200, .content_type = "application/json", .body = R"({"seq":-1})"};
    }
    if (request.path == "/result") {
      std::lock_guard lock(mutex_);
      command_ = nullptr;
    }
    return {};
  }

  std::mutex mutex_;
  json command_;
  LoopbackServer server_;
};

std::unique_ptr<PageDriver> listen_for_page(const std::string& root, const json& command) {
  return std::make_unique<PageDriver>(root, command);
}

// The desktop test program as `user`, run from a folder made for the run:
// the executable in bin/ (with its web-extension folder beside it unless
// `prepare_bin` says otherwise), the private desktop's script, and a private
// key that the start script puts in the new HOME's ~/.ssh.
class UserProgram {
 public:
  UserProgram(const std::optional<RunAs>& user, const std::function<void(const fs::path& bin)>& prepare_bin)
      : run_(user) {
    const fs::path program = TARNWICK_DESKTOP_TESTPAGE;
    const fs::path bin = run_.path() / "bin";
    fs::create_directory(bin);
    ::chmod(bin.c_str(), 0755);
    run_.copy(program, "bin/" + program.filename().string());
    prepare_bin(bin);
    const fs::path support = fs::path(TARNWICK_SOURCE_DIR) / "tests" / "support";
    fs::create_directory(run_.path() / "support");
    ::chmod((run_.path() / "support").c_str(), 0755);
    for (const char* file : {"with-desktop.sh", "lsan-desktop.supp", "tsan-desktop.supp"}) {
      run_.copy(support / file, std::string("support/") + file);
    }
    run_.copy(fixture_path("openssh-ed25519"), "id_ed25519");
    write_file(run_.path() / "start.sh",
               "mkdir -m 0700 \"$HOME/.ssh\" && cp \"$1/id_ed25519\" \"$HOME/.ssh/\" && chmod 0600 "
               "\"$HOME/.ssh/id_ed25519\" && exec \"$1/bin/" +
                   program.filename().string() + "\"\n");
    ::chmod((run_.path() / "start.sh").c_str(), 0644);
    // The desktop's HOME comes from TMPDIR, so the page's socket path names
    // this run.
    child_.emplace(std::vector<std::string>{"bash", (run_.path() / "support" / "with-desktop.sh").string(), "sh",
                                            (run_.path() / "start.sh").string(), run_.path().string()},
                   ChildOptions{.env = {"TMPDIR=" + run_.path().string()},
                                .in = Stream::kNull,
                                .out = Stream::kNull,
                                .err_file = (run_.path() / "stderr").string(),
                                .user = user,
                                // with-desktop.sh's own clean-up takes its desktop down.
                                .stop_grace = 60s});
  }

  std::string root() const { return run_.path().string(); }
  pid_t pid() const { return child_->pid(); }
  std::string error_output() const { return read_file(run_.path() / "stderr"); }

  // The program's web content processes now.
  std::vector<pid_t> web_processes() const { return processes_named("WebKitWebProces"); }

  // The program's own process (the desktop around it runs under shells).
  std::optional<pid_t> main_process() const {
    const auto found = processes_named(fs::path(TARNWICK_DESKTOP_TESTPAGE).filename().string().substr(0, 15));
    if (found.empty()) return std::nullopt;
    return found.front();
  }

 private:
  std::vector<pid_t> processes_named(const std::string& prefix) const {
    std::vector<pid_t> found;
    for (pid_t pid : process_tree(pid())) {
      if (read_file("/proc/" + std::to_string(pid) + "/comm").starts_with(prefix)) found.push_back(pid);
    }
    return found;
  }

  RunFolder run_;
  std::optional<ChildProcess> child_;
};

// Whether a process of `user` can open another process's memory.
bool can_open_memory(const std::optional<RunAs>& user, pid_t pid) {
  const auto result = run_command({"/bin/sh", "-c", "exec 3<\"$1\"", "sh", "/proc/" + std::to_string(pid) + "/mem"},
                                  {.in = Stream::kNull, .err = Stream::kNull, .user = user});
  return result.exit_code() == 0;
}

// Whether a process of `user` can read a page of another process's memory
// with process_vm_readv (which needs no file of /proc): "read", or the
// error.
std::string process_vm_readv_result(const std::optional<RunAs>& user, pid_t pid) {
  constexpr char kReader[] = R"PY(
import ctypes, os, sys
pid = int(sys.argv[1])
try:
    address = int(open(f"/proc/{pid}/maps").readline().split("-")[0], 16)
except OSError:
    address = 0x400000  # the maps are closed too; the read fails before the address matters
class iovec(ctypes.Structure):
    _fields_ = [("base", ctypes.c_void_p), ("len", ctypes.c_size_t)]
libc = ctypes.CDLL(None, use_errno=True)
page = ctypes.create_string_buffer(4096)
local, remote = iovec(ctypes.addressof(page), 4096), iovec(address, 4096)
got = libc.process_vm_readv(pid, ctypes.byref(local), 1, ctypes.byref(remote), 1, 0)
print("read" if got > 0 else os.strerror(ctypes.get_errno()), end="")
)PY";
  const auto result = run_command({"/usr/bin/python3", "-I", "-c", kReader, std::to_string(pid)},
                                  {.in = Stream::kNull, .err = Stream::kNull, .user = user});
  return result.out;
}

// The soft and hard core-file limits of /proc/<pid>/limits.
std::string core_limits(pid_t pid) {
  constexpr std::string_view kCoreLimit = "Max core file size";
  std::istringstream words(proc_line(pid, "limits", kCoreLimit).substr(kCoreLimit.size()));
  std::string soft, hard;
  words >> soft >> hard;
  return soft + " " + hard;
}

TEST(WebProcess, MainProcessRefusesTheUsersOtherProgramsAndWebProcessesCloseWhatTheyCan) {
  const auto user = ordinary_user();
  UserProgram program(user, [&](const fs::path& bin) {
    fs::copy(fs::path(TARNWICK_DESKTOP_TESTPAGE).parent_path() / "web-extensions", bin / "web-extensions",
             fs::copy_options::recursive);
  });
  const auto page =
      listen_for_page(program.root(), {{"seq", 1}, {"cmd", "vault_ssh_dir_read"}, {"args", json::object()}});
  ASSERT_TRUE(page->listening()) << "no port of the test range came free";
  ASSERT_TRUE(page->wait_for("/ready", 90s)) << program.error_output();

  // The page now holds the key's text.
  const auto answer = page->wait_for("/result", 30s);
  ASSERT_TRUE(answer);
  ASSERT_TRUE((*answer)["ok"].is_array()) << answer->dump();
  ASSERT_EQ((*answer)["ok"].size(), 1u) << answer->dump() << program.error_output();
  EXPECT_EQ((*answer)["ok"][0]["private_key"], read_file(fixture_path("openssh-ed25519")));

  const auto web = program.web_processes();
  ASSERT_FALSE(web.empty());
  // The same user can read the memory of a process of its own that does not
  // protect itself (the shell running the private desktop).
  EXPECT_TRUE(can_open_memory(user, program.pid()));
  for (pid_t pid : web) {
    SCOPED_TRACE("web process " + std::to_string(pid));
    EXPECT_FALSE(can_open_memory(user, pid));
    EXPECT_EQ(core_limits(pid), "0 0");
  }
  // The main process, outside any user namespace, refuses every way in.
  const auto main = program.main_process();
  ASSERT_TRUE(main) << "no main process below the desktop";
  EXPECT_EQ(process_vm_readv_result(user, program.pid()), "read");  // the desktop's shell does not protect itself
  EXPECT_EQ(process_vm_readv_result(user, *main), std::strerror(EPERM));
  EXPECT_FALSE(can_open_memory(user, *main));
}

// Without the extension, or with one that others could have changed, no web
// process can be trusted with the page: the program says so and loads none.
TEST(WebProcess, NoPageWhereTheWebProcessCannotBeProtected) {
  const auto user = ordinary_user();
  const struct Case {
    const char* what;
    std::function<void(const fs::path& bin)> prepare_bin;
    std::string problem;
  } cases[] = {
      {"no extension", [](const fs::path&) {}, "找不到網頁程序的擴充模組 "},
      {"a folder others can write",
       [](const fs::path& bin) {
         fs::copy(fs::path(TARNWICK_DESKTOP_TESTPAGE).parent_path() / "web-extensions", bin / "web-extensions",
                  fs::copy_options::recursive);
         ::chmod((bin / "web-extensions").c_str(), 0777);
       },
       "web-extensions 可被其他使用者改寫"},
      {"a module others can write",
       [](const fs::path& bin) {
         fs::copy(fs::path(TARNWICK_DESKTOP_TESTPAGE).parent_path() / "web-extensions", bin / "web-extensions",
                  fs::copy_options::recursive);
         ::chmod((bin / "web-extensions" / "tarnwick-web-process.so").c_str(), 0666);
       },
       "tarnwick-web-process.so 可被其他使用者改寫"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserProgram program(user, c.prepare_bin);
    const auto page = listen_for_page(program.root(), nullptr);
    ASSERT_TRUE(page->listening()) << "no port of the test range came free";
    const std::string line = "網頁程序無法受到保護，不載入頁面：";
    ASSERT_TRUE(eventually([&] { return program.error_output().find(line) != std::string::npos; }, 60s))
        << program.error_output();
    EXPECT_NE(program.error_output().find(c.problem), std::string::npos) << program.error_output();
    // No page: the window stays empty for as long as the page would take
    // to load and greet.
    EXPECT_TRUE(eventually([&] { return !program.web_processes().empty(); }, 60s));
    EXPECT_FALSE(page->wait_for("/ready", 15s));
    EXPECT_FALSE(page->greeted());
  }
}

}  // namespace
}  // namespace tarnwick::testing
