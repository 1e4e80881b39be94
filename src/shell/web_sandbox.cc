#include "shell/web_sandbox.h"

#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>

#include "base/unique_fd.h"

namespace tarnwick::shell {
namespace {

// WebKitGTK starts its web processes through these two programs, by these
// fixed paths (not through PATH).
constexpr char kLauncher[] = "/usr/bin/bwrap";
constexpr char kBusProxy[] = "/usr/bin/xdg-dbus-proxy";

struct RunningTry {
  GPid pid = -1;
  int error_output = -1;  // the launcher's standard error
};

// Main thread only, like everything in this file.
std::optional<RunningTry> running;
std::optional<WebSandboxCheck> answer;

// The first line of what the launcher said, without trailing blanks.
std::string first_line(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

WebSandboxCheck finish(const RunningTry& started) {
  std::string said;
  UniqueFd error_output(started.error_output);
  char buffer[512];
  for (;;) {
    const ssize_t n = read(error_output.get(), buffer, sizeof buffer);
    if (n > 0 && said.size() < 4096) said.append(buffer, static_cast<std::size_t>(n));
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  int status = 0;
  while (waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, ""};
  std::string reason = first_line(said);
  if (reason.empty()) reason = std::string(kLauncher) + " 無法建立沙箱";
  return {false, std::move(reason)};
}

}  // namespace

void start_web_sandbox_check() {
  if (running || answer) return;
  for (const char* program : {kLauncher, kBusProxy}) {
    if (access(program, X_OK) != 0) {
      answer = WebSandboxCheck{false, std::string("找不到 ") + program};
      return;
    }
  }
  // The namespaces and the /proc and /dev mounts of a web process: where a
  // container forbids any of them, the real launch would fail the same way.
  const char* argv[] = {kLauncher,
                        "--unshare-pid",
                        "--unshare-ipc",
                        "--unshare-uts",
                        "--unshare-net",
                        "--die-with-parent",
                        "--ro-bind",
                        "/",
                        "/",
                        "--proc",
                        "/proc",
                        "--dev",
                        "/dev",
                        "true",
                        nullptr};
  RunningTry started;
  GError* error = nullptr;
  const gboolean spawned = g_spawn_async_with_pipes(
      nullptr, const_cast<gchar**>(argv), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_CLOEXEC_PIPES), nullptr,
      nullptr, &started.pid, nullptr, nullptr, &started.error_output, &error);
  if (!spawned) {
    answer = WebSandboxCheck{false, error->message};
    g_error_free(error);
    return;
  }
  running = started;
}

const WebSandboxCheck& web_sandbox_check() {
  static bool told = false;
  start_web_sandbox_check();
  if (running) {
    answer = finish(*running);
    running.reset();
  }
  if (!answer->usable && !told) {
    told = true;
    const std::string line = sandbox_unavailable_line(*answer);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return *answer;
}

std::string sandbox_unavailable_line(const WebSandboxCheck& check) {
  return "網頁沙箱無法啟動，網頁內容在沙箱外執行：" + check.reason + "\n";
}

}  // namespace tarnwick::shell
