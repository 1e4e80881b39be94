// Faults around the agent, each against the real agent process
// (agent-harness): clients that vanish at every point of a request, running
// out of file descriptors, a kill -9 and a restart over the stale socket, and
// a peer of another user. After each fault the agent must serve as before.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_test_support.h"
#include "base/base64.h"
#include "tests/reliability/signature_check.h"

namespace tarnwick::agent::testing {
namespace {

using Json = nlohmann::json;

struct HarnessKey {
  const char* file;
  bool confirm;
};
// In store order: the Ed25519 key needs approval.
constexpr HarnessKey kHarnessKeys[] = {{"openssh-ed25519", true}, {"openssh-ecdsa256", false}, {"openssh-rsa2048", false}};

Bytes blob_of(const char* file) {
  const std::string line = read_file(fixture_path(std::string(file) + ".pub"));
  const std::size_t start = line.find(' ') + 1;
  const auto decoded = base64_decode_strict(line.substr(start, line.find(' ', start) - start));
  if (!decoded) std::abort();
  return Bytes(decoded->bytes().begin(), decoded->bytes().end());
}

// agent-harness as a child process. Closing its standard input ends it.
class Harness {
 public:
  struct Options {
    std::string approve = "allow";
    rlim_t open_files = 0;  // 0: inherited
  };

  Harness(const TempDir& home, Options options) : home_(home) {
    const auto key_file = home.path() / "keys.json";
    if (!std::filesystem::exists(key_file)) {
      Json keys = Json::array();
      for (const auto& key : kHarnessKeys) {
        keys.push_back({{"id", key.file}, {"name", key.file}, {"private_key", read_file(fixture_path(key.file))},
                        {"confirm", key.confirm}});
      }
      std::ofstream(key_file) << Json{{"keys", keys}}.dump();
    }
    const std::string socket = home.socket().string();
    const std::string keys = key_file.string();
    stdout_path_ = home.path() / ("harness-out-" + std::to_string(++count_));
    stderr_path_ = home.path() / ("harness-err-" + std::to_string(count_));
    const std::string out = stdout_path_.string(), err = stderr_path_.string();
    std::vector<const char*> argv = {AGENT_HARNESS, "--socket", socket.c_str(), "--keys", keys.c_str(),
                                     "--approve", options.approve.c_str(), nullptr};
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) std::abort();
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (options.open_files != 0) {
        const rlimit limit{options.open_files, options.open_files};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(120);
      }
      ::dup2(input[0], STDIN_FILENO);
      ::dup2(out_fd, STDOUT_FILENO);
      ::dup2(err_fd, STDERR_FILENO);
      ::execv(argv[0], const_cast<char* const*>(argv.data()));
      ::_exit(121);
    }
    ::close(input[0]);
    ::close(out_fd);
    ::close(err_fd);
    stdin_ = input[1];
  }

  ~Harness() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0 && !reaped_) {
      // Ends by itself once its input closes; a kill only if it hangs.
      for (int i = 0; i < 500 && !reap(false); ++i) std::this_thread::sleep_for(10ms);
      if (!reaped_) {
        ::kill(pid_, SIGKILL);
        reap(true);
      }
    }
  }

  // Waits until the socket answers an identities request.
  bool wait_serving(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (running()) {
        AgentClient client(home_.socket());
        if (client.connected() && client.request(kIdentitiesRequest)) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  bool running() { return !reaped_ && !reap(false); }

  void kill_hard() {
    ::kill(pid_, SIGKILL);
    reap(true);
  }

  // The exit status once it has ended within `timeout`.
  std::optional<int> exit_code(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(false) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (!reaped_ || !WIFEXITED(status_)) return std::nullopt;
    return WEXITSTATUS(status_);
  }

  std::string output() const { return read_file(stdout_path_); }
  std::string errors() const { return read_file(stderr_path_); }

 private:
  bool reap(bool block) {
    if (reaped_) return true;
    const pid_t done = ::waitpid(pid_, &status_, block ? 0 : WNOHANG);
    reaped_ = done == pid_;
    return reaped_;
  }

  const TempDir& home_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::filesystem::path stdout_path_, stderr_path_;
  static inline int count_ = 0;
};

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Lists every key and signs with each; the Ed25519 key waits for approval.
void expect_full_service(const TempDir& home) {
  AgentClient client(home.socket());
  ASSERT_TRUE(client.connected());
  const auto listed = client.request(kIdentitiesRequest);
  ASSERT_TRUE(listed);
  const auto identities = parse_identities(*listed);
  ASSERT_TRUE(identities);
  ASSERT_EQ(identities->size(), std::size(kHarnessKeys));
  const Bytes data{'o', 'k'};
  for (const auto& [blob, name] : *identities) {
    const auto reply = client.request(sign_request(blob, data, 4));
    ASSERT_TRUE(reply) << name;
    EXPECT_TRUE(reliability::sign_reply_verifies(blob, data, *reply, 4)) << name;
  }
}

// A raw connection whose owner decides when it goes.
int connect_raw(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_and_vanish(const std::filesystem::path& socket, ByteView bytes) {
  const int fd = connect_raw(socket);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(VanishingClients, EachEndsOnlyItsOwnConnection) {
  TempDir home;
  Harness harness(home, {.approve = "delay:150"});
  ASSERT_TRUE(harness.wait_serving());
  const Bytes confirm_blob = blob_of("openssh-ed25519");
  const Bytes plain_blob = blob_of("openssh-ecdsa256");
  const Bytes sign_confirm = AgentClient::frame(sign_request(confirm_blob, Bytes{1}, 0));
  const Bytes sign_plain = AgentClient::frame(sign_request(plain_blob, Bytes{2}, 0));
  const Bytes identities = AgentClient::frame(kIdentitiesRequest);

  struct Case {
    const char* name;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"mid-length", Bytes{0, 0}},
      {"mid-body", Bytes{0, 0, 0, 50, 13, 0, 0, 0, 40, 1, 2, 3}},
      {"mid-approval", sign_confirm},
      {"before reading the reply", concat(identities, sign_plain)},
      {"a pipeline of replies never read", [&] {
         Bytes many;
         for (int i = 0; i < 2000; ++i) many = concat(many, identities);
         return many;
       }()},
  };

  // The load's report names the key too.
  const std::size_t confirm_mentions_before = count_of(harness.output(), "\"id\":\"openssh-ed25519\"");

  // A steady client signs throughout; the vanishing ones come from 16 threads.
  std::atomic<bool> done{false};
  std::atomic<int> steady_lost{0}, steady_signed{0};
  std::thread steady([&] {
    AgentClient client(home.socket());
    while (!done.load()) {
      const Bytes data{7, 7};
      const auto reply = client.request(sign_request(plain_blob, data, 0));
      if (!reply || !reliability::sign_reply_verifies(plain_blob, data, *reply, 0)) {
        ++steady_lost;
        return;
      }
      ++steady_signed;
    }
  });
  std::vector<std::thread> vanishing;
  for (int t = 0; t < 16; ++t) {
    vanishing.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const Case& c = cases[static_cast<std::size_t>(t + i) % cases.size()];
        send_and_vanish(home.socket(), c.bytes);
      }
    });
  }
  for (auto& thread : vanishing) thread.join();
  // Approvals are asked one at a time, and a client that has left by its
  // turn is not asked. One asked for a client that leaves while it is asked
  // still ends in a signature and a notice (the reply has nowhere to go).
  const std::size_t vanished_approvals = 16 * 10 / cases.size();
  const std::string confirm_notice = "\"id\":\"openssh-ed25519\"";
  auto asked = [&] { return count_of(harness.output(), "\"approval\""); };
  auto confirm_notices = [&] { return count_of(harness.output(), confirm_notice) - confirm_mentions_before; };
  auto settled = [&] { return asked() == confirm_notices(); };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (int quiet = 0; quiet < 10 && std::chrono::steady_clock::now() < deadline;) {
    quiet = settled() ? quiet + 1 : 0;
    std::this_thread::sleep_for(50ms);
  }
  done.store(true);
  steady.join();

  EXPECT_TRUE(settled()) << asked() << " asked, " << confirm_notices() << " notices";
  EXPECT_LT(asked(), vanished_approvals) << "clients gone by their turn were asked";
  EXPECT_EQ(steady_lost.load(), 0);
  EXPECT_GT(steady_signed.load(), 0);
  ASSERT_TRUE(harness.running());
  expect_full_service(home);
  EXPECT_EQ(harness.errors(), "");
}

TEST(DescriptorExhaustion, TheAgentServesAgainOnceDescriptorsAreBack) {
  TempDir home;
  Harness harness(home, {.open_files = 24});
  ASSERT_TRUE(harness.wait_serving());

  // Far more clients than the agent can hold descriptors for; the kernel
  // queues the rest.
  std::vector<int> clients;
  for (int i = 0; i < 64; ++i) {
    const int fd = connect_raw(home.socket());
    ASSERT_GE(fd, 0) << i;
    clients.push_back(fd);
  }
  const Bytes identities = AgentClient::frame(kIdentitiesRequest);
  for (int fd : clients) {
    ASSERT_EQ(::send(fd, identities.data(), identities.size(), MSG_NOSIGNAL), ssize_t(identities.size()));
  }
  int answered = 0;
  for (int fd : clients) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, answered == 0 ? 5000 : 100) == 1) {
      std::uint8_t header[4];
      answered += ::recv(fd, header, 4, MSG_WAITALL) == 4;
    }
  }
  EXPECT_GT(answered, 0);
  EXPECT_LT(answered, 64);  // the limit did bite
  for (int fd : clients) ::close(fd);

  ASSERT_TRUE(harness.wait_serving(30s));
  ASSERT_TRUE(harness.running());
  expect_full_service(home);
  EXPECT_EQ(harness.errors(), "");
}

TEST(KillAndRestart, TheNextAgentReplacesTheStaleSocket) {
  TempDir home;
  {
    Harness first(home, {});
    ASSERT_TRUE(first.wait_serving());
    first.kill_hard();
  }
  struct stat status;
  ASSERT_EQ(::stat(home.socket().c_str(), &status), 0);
  ASSERT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(connect_raw(home.socket()), -1);  // nobody listens

  Harness second(home, {});
  ASSERT_TRUE(second.wait_serving());
  expect_full_service(home);

  // A third one finds the second serving and stops; the second goes on.
  Harness third(home, {});
  EXPECT_EQ(third.exit_code(20s), std::optional<int>(1));
  EXPECT_EQ(third.errors(), "SSH agent 無法啟動：已經有另一個Tarnwick在提供 SSH agent\n");
  ASSERT_TRUE(second.running());
  expect_full_service(home);
}

TEST(OtherUser, IsClosedWithoutAReplyEvenWhenTheModesLetItIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  TempDir home;
  Harness harness(home, {});
  ASSERT_TRUE(harness.wait_serving());
  // Loosen every mode on the way so that only the agent's own check remains.
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(home.socket().parent_path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(home.socket().c_str(), 0666), 0);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, home.socket().c_str(), sizeof address.sun_path - 1);
  const Bytes request = AgentClient::frame(kIdentitiesRequest);
  const pid_t child = ::fork();
  if (child == 0) {
    // Exit codes: 0 closed without reply, 1 answered, 2 cannot switch user,
    // 3 cannot connect.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) ::_exit(4);
    std::uint8_t byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(count_of(harness.output(), "\"approval\""), 0u);
  expect_full_service(home);
}

}  // namespace
}  // namespace tarnwick::agent::testing
