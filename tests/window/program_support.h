#pragma once
// What the window tests of the program share: the loopback listener the test
// page reports to, a started program with its standard error in a file, and
// small helpers over the X tools of the private desktop.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_http.h"

namespace tarnwick::testing {

using namespace std::chrono_literals;

// A small HTTP/1.1 server on 127.0.0.1 that records each request's path and
// body and answers through `respond` (by default: 204, open to any origin).
class LoopbackServer {
 public:
  struct Reply {
    int status = 204;
    std::string content_type;
    std::string body;
  };
  using Responder = std::function<Reply(const HttpRequest&)>;

  LoopbackServer(std::initializer_list<int> ports, Responder respond = nullptr) : respond_(std::move(respond)) {
    fd_ = listen_on_first_free_loopback_port(ports);
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    if (fd_ < 0) return;
    stopping_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool listening() const { return fd_ >= 0; }

  // The body last posted to `path`, as JSON, once it arrives within the limit.
  std::optional<nlohmann::json> wait_for(const std::string& path, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    const bool found = changed_.wait_for(lock, limit, [&] { return bodies_.contains(path); });
    if (!found) return std::nullopt;
    return nlohmann::json::parse(bodies_[path], nullptr, false);
  }

  bool saw(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (const auto& seen : paths_) {
      if (seen == path) return true;
    }
    return false;
  }

  std::size_t requests() {
    std::lock_guard lock(mutex_);
    return paths_.size();
  }

 private:
  void serve() {
    while (!stopping_) {
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const auto request = read_http_request(client);
      const Reply reply = request && respond_ ? respond_(*request) : Reply{};
      std::string text = "HTTP/1.1 " + std::to_string(reply.status) + (reply.status < 400 ? " OK" : " Not Found") +
                         "\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n";
      if (!reply.content_type.empty()) text += "Content-Type: " + reply.content_type + "\r\n";
      if (reply.status != 204) text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      text += "\r\n";
      if (reply.status != 204) text += reply.body;
      (void)!write(client, text.data(), text.size());
      close(client);
      if (!request) continue;
      std::lock_guard lock(mutex_);
      paths_.push_back(request->path);
      bodies_[request->path] = request->body;
      changed_.notify_all();
    }
  }

  Responder respond_;
  int fd_ = -1;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> paths_;
  std::map<std::string, std::string> bodies_;
};

// The ports the test page of tests/window/page posts to; the listener takes
// the first free one.
class ReportListener : public LoopbackServer {
 public:
  ReportListener() : LoopbackServer({47811, 47812, 47813}) {}
};

struct ProgramOptions {
  std::string executable = TARNWICK_TESTPAGE;
  bool with_display = true;
  // A command the program runs under; the program's path is its last argument.
  std::vector<std::string> wrapper;
};

// A started program with its standard error in a file.
class Program {
 public:
  explicit Program(ProgramOptions options = {}) {
    char path[] = "/tmp/tarnwick-program-stderr.XXXXXX";
    const int err = mkstemp(path);
    stderr_path_ = path;
    std::vector<std::string> command = options.wrapper;
    command.push_back(options.executable);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(err, STDERR_FILENO);
      if (!options.with_display) {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
      }
      std::vector<char*> argv;
      for (auto& part : command) argv.push_back(part.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(err);
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unlink(stderr_path_.c_str());
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }

  // The wait status once the program ended within the limit.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

  std::string error_output() const {
    std::ifstream in(stderr_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  pid_t pid_ = -1;
  std::string stderr_path_;
  std::optional<int> status_;
};

// A file's bytes; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  pclose(pipe);
  return output;
}

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The visible top-level windows of a process.
inline std::vector<std::string> windows_of(pid_t pid) {
  std::vector<std::string> ids;
  std::istringstream lines(run("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(line);
  }
  return ids;
}

// The program's visible top-level window.
inline std::string window_of(pid_t pid) {
  std::string id;
  eventually([&] {
    const auto ids = windows_of(pid);
    if (!ids.empty()) id = ids.front();
    return !id.empty();
  });
  return id;
}

// Closes the program's window as the window manager's close button does and
// waits for the program to end: true when it ended normally.
inline bool closes_normally(Program& program) {
  const std::string id = window_of(program.pid());
  if (id.empty()) return false;
  run("wmctrl -i -c " + id);
  const auto status = program.wait(20s);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace tarnwick::testing
