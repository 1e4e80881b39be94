#pragma once
// Test support: the two halves of the small HTTP/1.1 listeners that test
// pages post their findings to (loopback only, one request a connection),
// and how a page finds its own test's listener.
//
// A test page is embedded at build time and reaches its test only through
// loopback HTTP, while other test runs on the machine (another checkout, CI
// beside a developer) may hold any given port. So no port is fixed: the
// test's listener takes the first free port of kTestPorts
// (listen_on_test_port), and the page's side (tests/support/page/
// test-server.js, embedded beside each test page as assets/test-server.js)
// asks each port of the range in turn with "POST /hello", naming itself by
// its agent socket path, which lies in the HOME its test gave the program.
// Only the listener of that test answers, with "tarnwick-test:<token>"
// (PageGreeting); the page adds "?<token>" to every later request, and the
// listener takes no other request, so pages of other runs cannot reach it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace tarnwick::testing {

// A listening socket on 127.0.0.1 at the first free port of the list, or -1.
inline int listen_on_first_free_loopback_port(std::initializer_list<int> ports, int backlog = 16) {
  for (const int port : ports) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, backlog) == 0) return fd;
    close(fd);
  }
  return -1;
}

// The ports test listeners take and test pages look through.
struct TestPorts {
  int first, count;
};
inline constexpr TestPorts kTestPorts{47800, 100};

// A listening socket on 127.0.0.1 at the first free port of kTestPorts, or -1.
inline int listen_on_test_port(int backlog = 16) {
  for (int port = kTestPorts.first; port < kTestPorts.first + kTestPorts.count; ++port) {
    const int fd = listen_on_first_free_loopback_port({port}, backlog);
    if (fd >= 0) return fd;
  }
  return -1;
}

// The listener's half of the hello: which page it answers, and the token
// that page then carries.
class PageGreeting {
 public:
  // Answers the page whose agent socket lies in `home` (by default this
  // process's HOME, which the program it starts inherits); with an empty
  // `home`, any page that says hello (a benchmark's baseline has no bridge
  // to name itself with).
  explicit PageGreeting(std::optional<std::string> home = std::nullopt)
      : home_(home ? *home : home_of_this_process()), token_(made_token()) {}

  // The answer to a hello whose body is `socket_path`; nothing for a page
  // of another run.
  std::optional<std::string> greet(std::string_view socket_path) const {
    if (!home_.empty() && !socket_path.starts_with(home_ + "/")) return std::nullopt;
    return "tarnwick-test:" + token_;
  }

  // `path` ("/report?<token>") without the token when it carries this
  // greeting's token; nothing otherwise.
  std::optional<std::string> own_path(std::string_view path) const {
    const std::string suffix = "?" + token_;
    if (!path.ends_with(suffix)) return std::nullopt;
    return std::string(path.substr(0, path.size() - suffix.size()));
  }

 private:
  static std::string home_of_this_process() {
    const char* home = std::getenv("HOME");
    return home != nullptr ? home : "/";
  }
  static std::string made_token() {
    std::random_device random;
    return std::to_string(random()) + std::to_string(random());
  }

  std::string home_;
  std::string token_;
};

struct HttpRequest {
  std::string method;
  std::string path;
  std::string body;
};

// Reads one request with its Content-Length body; nothing when the
// connection ends before the headers do.
inline std::optional<HttpRequest> read_http_request(int client) {
  std::string data;
  char buffer[8192];
  std::size_t header_end = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    const ssize_t n = read(client, buffer, sizeof buffer);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      std::string headers = data.substr(0, header_end);
      for (auto& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto at = headers.find("content-length:");
      if (at != std::string::npos) length = std::stoul(headers.substr(at + 15));
    }
    if (data.size() >= header_end + 4 + length) break;
  }
  if (header_end == std::string::npos) return std::nullopt;
  const auto first_space = data.find(' ');
  const auto second_space = data.find(' ', first_space + 1);
  return HttpRequest{data.substr(0, first_space), data.substr(first_space + 1, second_space - first_space - 1),
                     data.substr(header_end + 4, length)};
}

}  // namespace tarnwick::testing
