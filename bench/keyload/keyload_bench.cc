// Runs the program over the key-loading page: hands the page the keys (a
// {"keys": [...]} file) and the number of rounds, collects each round's
// vault_agent_set time and the vault_agent_status answer times measured while
// the keys loaded, and prints them. Run inside tests/support/with-desktop.sh
// (see run-keyload-bench.sh).
//   keyload_bench <keys.json> <rounds>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/loopback_http.h"

namespace {

using nlohmann::json;

void reply(int client, const std::string& body) {
  const std::string text =
      "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)!write(client, text.data(), text.size());
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: keyload_bench <keys.json> <rounds>\n");
    return 2;
  }
  std::ifstream file(argv[1]);
  std::stringstream text;
  text << file.rdbuf();
  json job = json::parse(text.str(), nullptr, false);
  if (job.is_discarded() || !job.contains("keys")) {
    std::fprintf(stderr, "keyload_bench: %s is not a {\"keys\": [...]} file\n", argv[1]);
    return 2;
  }
  job["rounds"] = std::atoi(argv[2]);

  const int listener = tarnwick::testing::listen_on_test_port();
  if (listener < 0) {
    std::fprintf(stderr, "no port of the test range on 127.0.0.1 is free\n");
    return 1;
  }
  timeval timeout{120, 0};
  setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  char home_template[] = "/tmp/tarnwick-keyload-bench.XXXXXX";
  const std::string home = mkdtemp(home_template);
  const tarnwick::testing::PageGreeting greeting(home);
  // The program's standard error goes to <home>.stderr, shown when the page
  // goes quiet.
  tarnwick::testing::ChildProcess program({TARNWICK_KEYLOADPAGE}, {.env = {"HOME=" + home},
                                                                   .in = tarnwick::testing::Stream::kInherit,
                                                                   .out = tarnwick::testing::Stream::kInherit,
                                                                   .err_file = home + ".stderr"});

  std::vector<double> set_ms, status_ms;
  int failed_rounds = 0;
  for (bool done = false; !done;) {
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      std::ifstream log(home + ".stderr");
      std::stringstream program_errors;
      program_errors << log.rdbuf();
      std::fprintf(stderr, "keyload_bench: the page went quiet; the program wrote:\n%s\n",
                   program_errors.str().c_str());
      break;
    }
    auto request = tarnwick::testing::read_http_request(client);
    if (request && request->path == "/hello") {
      reply(client, greeting.greet(request->body).value_or(""));
      close(client);
      continue;
    }
    // Requests of pages of other runs are not this bench's.
    const auto path = request ? greeting.own_path(request->path) : std::nullopt;
    if (path) request->path = *path;
    reply(client, path == "/job" ? job.dump() : "");
    close(client);
    if (!path || request->method != "POST") continue;
    const json body = json::parse(request->body, nullptr, false);
    if (request->path == "/done") done = true;
    if (request->path != "/round") continue;
    if (body.contains("error") || body.value("refused", 1) != 0 ||
        body.value("key_count", 0) != static_cast<int>(job["keys"].size())) {
      std::fprintf(stderr, "keyload_bench: a round failed: %s\n", body.dump().c_str());
      ++failed_rounds;
      continue;
    }
    set_ms.push_back(body["set_ms"].get<double>());
    std::vector<std::pair<double, double>> round_status;  // (took, asked at)
    for (const auto& call : body["status_ms"]) {
      round_status.emplace_back(call[1].get<double>(), call[0].get<double>());
      status_ms.push_back(call[1].get<double>());
    }
    std::sort(round_status.rbegin(), round_status.rend());
    std::printf("round: set_ms=%.1f status_calls=%zu slowest_status_ms(at_ms)=", set_ms.back(), round_status.size());
    for (std::size_t i = 0; i < std::min<std::size_t>(3, round_status.size()); ++i) {
      std::printf("%s%.0f(%.0f)", i ? "," : "", round_status[i].first, round_status[i].second);
    }
    std::printf("\n");
  }
  program.signal(SIGTERM);
  program.wait(std::chrono::minutes(1));
  std::filesystem::remove_all(home);
  std::filesystem::remove(home + ".stderr");

  std::printf("set_ms_median=%.1f set_ms_min=%.1f rounds=%zu failed_rounds=%d\n", percentile(set_ms, 0.5),
              percentile(set_ms, 0), set_ms.size(), failed_rounds);
  std::printf("status_calls=%zu status_ms_p50=%.1f status_ms_p99=%.1f status_ms_max=%.1f\n", status_ms.size(),
              percentile(status_ms, 0.5), percentile(status_ms, 0.99), percentile(status_ms, 1));
  return failed_rounds == 0 && !set_ms.empty() ? 0 : 1;
}
