#pragma once
// Test support: the two halves of the small HTTP/1.1 listeners that test
// pages post their findings to (loopback only, one request a connection).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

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
