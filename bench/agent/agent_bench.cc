// A small SSH-agent client for measuring: N connections, each sending one
// request at a time for a fixed time; prints one line
//   ops_per_s=<n> p50_us=<n> p99_us=<n> max_us=<n> errors=<n>
//
// agent_bench --socket PATH (--identities | --sign KEY.pub [--flags N])
//             [--connections N] [--seconds S] [--data-size BYTES]
//             [--blocker KEY.pub]
//
// --blocker sends, before measuring, one sign request with that key on a
// connection of its own and leaves it waiting (for a key that needs the user's
// confirmation, it holds an approval open while the others are measured).

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarnwick::Bytes;
using tarnwick::ByteView;
using tarnwick::WireReader;
using tarnwick::WireWriter;

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  timeval timeout{30, 0};  // an agent that never answers ends the run
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

bool send_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, std::uint8_t* out, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::recv(fd, out + done, count - done, 0);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The reply's type byte, or nothing when the connection failed.
std::optional<std::uint8_t> round_trip(int fd, ByteView frame, Bytes& reply) {
  if (!send_all(fd, frame)) return std::nullopt;
  std::uint8_t header[4];
  if (!read_all(fd, header, 4)) return std::nullopt;
  const std::uint32_t length = *WireReader(header).u32();  // four bytes: always there
  if (length == 0 || length > 262144) return std::nullopt;
  reply.resize(length);
  if (!read_all(fd, reply.data(), length)) return std::nullopt;
  return reply[0];
}

std::optional<Bytes> blob_of(const std::string& pub_file) {
  std::ifstream in(pub_file);
  std::string algorithm, base64;
  if (!(in >> algorithm >> base64)) return std::nullopt;
  auto decoded = tarnwick::base64_decode_strict(base64);
  if (!decoded) return std::nullopt;
  return Bytes(decoded->data(), decoded->data() + decoded->size());
}

Bytes sign_frame(ByteView blob, std::size_t data_size, std::uint32_t flags) {
  Bytes message{13};
  WireWriter writer(message);
  writer.string(blob);
  writer.string(Bytes(data_size, 0x5a));
  writer.u32(flags);
  Bytes frame;
  WireWriter(frame).string(message);
  return frame;
}

int usage() {
  std::fputs(
      "usage: agent_bench --socket PATH (--identities | --sign KEY.pub [--flags N]) [--connections N]\n"
      "                   [--seconds S] [--data-size BYTES] [--blocker KEY.pub]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path, sign_key, blocker_key;
  bool identities = false;
  std::uint32_t flags = 0;
  int connections = 1;
  double seconds = 3;
  std::size_t data_size = 256;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--socket")
      socket_path = value();
    else if (arg == "--identities")
      identities = true;
    else if (arg == "--sign")
      sign_key = value();
    else if (arg == "--flags")
      flags = static_cast<std::uint32_t>(std::stoul(value()));
    else if (arg == "--connections")
      connections = std::stoi(value());
    else if (arg == "--seconds")
      seconds = std::stod(value());
    else if (arg == "--data-size")
      data_size = std::stoul(value());
    else if (arg == "--blocker")
      blocker_key = value();
    else
      return usage();
  }
  if (socket_path.empty() || identities == !sign_key.empty() || connections < 1) return usage();

  Bytes frame;
  std::uint8_t expected;
  if (identities) {
    frame = {0, 0, 0, 1, 11};
    expected = 12;
  } else {
    auto blob = blob_of(sign_key);
    if (!blob) return usage();
    frame = sign_frame(*blob, data_size, flags);
    expected = 14;
  }

  int blocker_fd = -1;
  if (!blocker_key.empty()) {
    auto blob = blob_of(blocker_key);
    blocker_fd = blob ? connect_to(socket_path) : -1;
    if (blocker_fd < 0 || !send_all(blocker_fd, sign_frame(*blob, data_size, 0))) return usage();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the approval start
  }

  std::vector<std::vector<double>> latencies(connections);
  std::atomic<long> errors{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  const auto duration = std::chrono::duration<double>(seconds);
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      const int fd = connect_to(socket_path);
      if (fd < 0) {
        ++errors;
        return;
      }
      Bytes reply;
      while (!go.load()) std::this_thread::yield();
      const auto end = Clock::now() + duration;
      while (Clock::now() < end) {
        const auto start = Clock::now();
        auto type = round_trip(fd, frame, reply);
        const auto stop = Clock::now();
        if (!type) {
          ++errors;
          break;
        }
        if (*type != expected) ++errors;
        latencies[c].push_back(std::chrono::duration<double, std::micro>(stop - start).count());
      }
      ::close(fd);
    });
  }
  const auto started = Clock::now();
  go = true;
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  if (blocker_fd >= 0) ::close(blocker_fd);

  std::vector<double> all;
  for (auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  auto percentile = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
  };
  std::printf("ops_per_s=%.1f p50_us=%.1f p99_us=%.1f max_us=%.1f errors=%ld\n", all.size() / elapsed, percentile(0.50),
              percentile(0.99), all.empty() ? 0.0 : all.back(), errors.load());
  return errors.load() == 0 ? 0 : 1;
}
