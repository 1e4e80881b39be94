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

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/loopback_http.h"

namespace tarnwick::testing {

using namespace std::chrono_literals;

// A small HTTP/1.1 server on 127.0.0.1 that records each request's path and
// body and answers through `respond` (by default: 204, open to any origin).
// Made with a PageGreeting, it serves a test page (see loopback_http.h): it
// takes a free port of kTestPorts, answers the hello of its own page alone,
// and takes only requests that carry its token, recorded and answered under
// their path without it.
class LoopbackServer {
 public:
  struct Reply {
    int status = 204;
    std::string content_type;
    std::string body;
    std::string headers;           // further header lines, each ending in "\r\n"
    std::function<void()> midway;  // called once half the body is out
  };
  using Responder = std::function<Reply(const HttpRequest&)>;

  LoopbackServer(std::initializer_list<int> ports, Responder respond = nullptr) : respond_(std::move(respond)) {
    fd_ = listen_on_first_free_loopback_port(ports);
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  explicit LoopbackServer(PageGreeting greeting, Responder respond = nullptr)
      : respond_(std::move(respond)), greeting_(std::move(greeting)) {
    fd_ = listen_on_test_port();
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

  // Whether its own page said hello (pages of other runs may knock too).
  bool greeted() const { return greeted_; }

 private:
  void serve() {
    while (!stopping_) {
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      auto request = read_http_request(client);
      const Reply reply = answer(request);
      std::string text = "HTTP/1.1 " + std::to_string(reply.status) + (reply.status < 400 ? " OK" : " Not Found") +
                         "\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n";
      if (!reply.content_type.empty()) text += "Content-Type: " + reply.content_type + "\r\n";
      if (reply.status != 204) text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      text += reply.headers + "\r\n";
      std::string rest;
      if (reply.status != 204) text += reply.body;
      if (reply.midway) {
        rest = text.substr(text.size() - reply.body.size() / 2);
        text.resize(text.size() - rest.size());
      }
      (void)!write(client, text.data(), text.size());
      if (reply.midway) {
        reply.midway();
        (void)!write(client, rest.data(), rest.size());
      }
      close(client);
      if (!request) continue;
      std::lock_guard lock(mutex_);
      paths_.push_back(request->path);
      bodies_[request->path] = request->body;
      changed_.notify_all();
    }
  }

  // The reply to `request`; with a greeting, `request` loses its token, or
  // is dropped when it carries none.
  Reply answer(std::optional<HttpRequest>& request) {
    if (request && greeting_) {
      if (request->path == "/hello") {
        const auto token = greeting_->greet(request->body);
        request.reset();
        if (!token) return {.status = 404};
        greeted_ = true;
        return {.status = 200, .content_type = "text/plain", .body = *token};
      }
      const auto path = greeting_->own_path(request->path);
      if (!path) {
        request.reset();
        return {.status = 404};
      }
      request->path = *path;
    }
    return request && respond_ ? respond_(*request) : Reply{};
  }

  Responder respond_;
  std::optional<PageGreeting> greeting_;
  std::atomic<bool> greeted_ = false;
  int fd_ = -1;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> paths_;
  std::map<std::string, std::string> bodies_;
};

// The listener the test page of tests/window/page posts its findings to,
// for a program that runs with this process's HOME.
class ReportListener : public LoopbackServer {
 public:
  ReportListener() : LoopbackServer(PageGreeting()) {}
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
  explicit Program(ProgramOptions options = {}) : stderr_path_(made_stderr_file()) {
    std::vector<std::string> command = options.wrapper;
    command.push_back(options.executable);
    ChildOptions child_options{.in = Stream::kInherit, .out = Stream::kInherit, .err_file = stderr_path_};
    if (!options.with_display) child_options.env = {"DISPLAY", "WAYLAND_DISPLAY"};
    child_.emplace(command, std::move(child_options));
  }
  ~Program() {
    child_.reset();  // killed when still running
    unlink(stderr_path_.c_str());
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return child_->pid(); }

  // The wait status once the program ended within the limit.
  std::optional<int> wait(std::chrono::milliseconds limit) { return child_->wait(limit); }

  std::string error_output() const { return read_file(stderr_path_); }

 private:
  static std::string made_stderr_file() {
    char path[] = "/tmp/tarnwick-program-stderr.XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    return path;
  }

  std::string stderr_path_;
  std::optional<ChildProcess> child_;
};

// The visible top-level windows of a process.
inline std::vector<std::string> windows_of(pid_t pid) {
  std::vector<std::string> ids;
  std::istringstream lines(shell_output("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null"));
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
  shell_output("wmctrl -i -c " + id);
  const auto status = program.wait(20s);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace tarnwick::testing
