// Start-up time (exec to the page's first script) and memory (the program and
// its web processes once the page is up) of the program against a bare
// WebKitGTK window that loads the same page from a custom scheme, once with
// the web process in WebKit's sandbox (as the program runs it where the
// machine allows) and once without. Runs them in turn; run inside
// tests/support/with-desktop.sh (see run.sh).

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/loopback_http.h"
#include "tests/support/proc_files.h"

namespace {

using Clock = std::chrono::steady_clock;
// The listener the page reports to (page/assets/start.js finds it).
int listen_on_port() {
  const int fd = tarnwick::testing::listen_on_test_port(8);
  if (fd >= 0) return fd;
  std::fprintf(stderr, "no port of the test range on 127.0.0.1 is free\n");
  std::exit(1);
}

// Any page may say hello: the bare window has no agent socket to name.
const tarnwick::testing::PageGreeting kGreeting{std::string()};

// Waits for the page's report; the time it arrived, or nothing after 60 s
// without a request.
bool wait_for_page(int listener, Clock::time_point& arrived) {
  timeval timeout{60, 0};
  setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  for (;;) {
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return false;
    const auto at = Clock::now();
    const auto request = tarnwick::testing::read_http_request(client);
    const auto token = request && request->path == "/hello" ? kGreeting.greet(request->body) : std::nullopt;
    const std::string reply =
        token ? "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: " + std::to_string(token->size()) +
                    "\r\nConnection: close\r\n\r\n" + *token
              : "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
    (void)!write(client, reply.data(), reply.size());
    close(client);
    if (request && kGreeting.own_path(request->path) == "/started") {
      arrived = at;
      return true;
    }
  }
}

// kB from a "Name:   value kB" line of a /proc file.
long field_kb(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + name.size());
  }
  return 0;
}

struct Sample {
  double startup_ms;
  long rss_kb;
  long pss_kb;
  int processes;
};

bool run_once(const std::vector<std::string>& command, int listener, Sample& sample) {
  const auto started = Clock::now();
  tarnwick::testing::ChildProcess program(command, {.in = tarnwick::testing::Stream::kInherit,
                                                    .out = tarnwick::testing::Stream::kInherit,
                                                    .err = tarnwick::testing::Stream::kInherit});
  const pid_t pid = program.pid();
  Clock::time_point arrived;
  const bool up = wait_for_page(listener, arrived);
  if (up) {
    sample.startup_ms = std::chrono::duration<double, std::milli>(arrived - started).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // let the page settle
    sample.rss_kb = sample.pss_kb = 0;
    const auto tree = tarnwick::testing::process_tree(pid);
    sample.processes = static_cast<int>(tree.size());
    for (const pid_t member : tree) {
      const std::string base = "/proc/" + std::to_string(member);
      sample.rss_kb += field_kb(base + "/status", "VmRSS:");
      sample.pss_kb += field_kb(base + "/smaps_rollup", "Pss:");
    }
  }
  const auto tree = tarnwick::testing::process_tree(pid);
  program.signal(SIGTERM);
  program.wait(std::chrono::minutes(1));
  for (const pid_t member : tree) {
    if (member != pid) kill(member, SIGKILL);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return up;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int listener = listen_on_port();
  const std::vector<std::vector<std::string>> commands = {
      {TARNWICK_BENCHPAGE},
      {BARE_WEBVIEW, BENCH_PAGE_DIR, "--sandbox"},
      {BARE_WEBVIEW, BENCH_PAGE_DIR},
  };
  const char* names[] = {"tarnwick", "bare, sandboxed", "bare, no sandbox"};
  constexpr int kKinds = 3;
  std::vector<Sample> samples[kKinds];
  // One unmeasured start of each warms the disk cache and the data folders.
  for (const auto& command : commands) {
    Sample ignored{};
    if (!run_once(command, listener, ignored)) {
      std::fprintf(stderr, "%s: the page never reported\n", command[0].c_str());
      return 1;
    }
  }
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < kKinds; ++k) {
      const int which = (round + k) % kKinds;  // rotate who goes first
      Sample sample{};
      if (!run_once(commands[which], listener, sample)) {
        std::fprintf(stderr, "%s: the page never reported\n", names[which]);
        return 1;
      }
      samples[which].push_back(sample);
    }
  }
  double start[kKinds], rss[kKinds], pss[kKinds];
  for (int which = 0; which < kKinds; ++which) {
    std::vector<double> s, r, p;
    for (const Sample& sample : samples[which]) {
      s.push_back(sample.startup_ms);
      r.push_back(static_cast<double>(sample.rss_kb));
      p.push_back(static_cast<double>(sample.pss_kb));
    }
    start[which] = median(s);
    rss[which] = median(r) / 1024;
    pss[which] = median(p) / 1024;
    std::printf("%-18s start-up %7.1f ms   RSS %6.1f MiB   PSS %6.1f MiB   (%d processes, median of %d)\n",
                names[which], start[which], rss[which], pss[which], samples[which].back().processes, rounds);
  }
  const char* ratio_names[] = {nullptr, "ratio to sandboxed", "ratio to bare"};
  for (int base = 1; base < kKinds; ++base) {
    std::printf("%-18s start-up %7.2fx     RSS %6.2fx       PSS %6.2fx\n", ratio_names[base], start[0] / start[base],
                rss[0] / rss[base], pss[0] / pss[base]);
  }
  return 0;
}
