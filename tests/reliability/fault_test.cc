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
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_server.h"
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
constexpr HarnessKey kHarnessKeys[] = {
    {"openssh-ed25519", true}, {"openssh-ecdsa256", false}, {"openssh-rsa2048", false}};

Bytes blob_of(const char* file) {
  const std::string line = read_file(fixture_path(std::string(file) + ".pub"));
  const std::size_t start = line.find(' ') + 1;
  const auto decoded = base64_decode_strict(line.substr(start, line.find(' ', start) - start));
  if (!decoded) std::abort();
  return Bytes(decoded->bytes().begin(), decoded->bytes().end());
}

struct User {
  uid_t uid;
  gid_t gid;
};

// Root may switch to another user; everyone else stays who they are.
std::optional<User> unprivileged_user() {
  if (::geteuid() == 0) return User{65534, 65534};  // nobody, nogroup
  return std::nullopt;
}

// Drops every privilege for `user`, in a child process.
bool become(const User& user) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0;
}

// agent-harness as a child process. Closing its standard input ends it.
class Harness {
 public:
  struct Options {
    std::string approve = "allow";
    rlim_t open_files = 0;       // soft and hard; 0: inherited
    rlim_t open_files_soft = 0;  // the soft limit alone, under the hard one; 0: as above
    std::optional<User> user;    // runs as this user; needs root
  };

  Harness(const TempDir& home, Options options) : home_(home) {
    const auto key_file = home.path() / "keys.json";
    if (!std::filesystem::exists(key_file)) {
      Json keys = Json::array();
      for (const auto& key : kHarnessKeys) {
        keys.push_back({{"id", key.file},
                        {"name", key.file},
                        {"private_key", read_file(fixture_path(key.file))},
                        {"confirm", key.confirm}});
      }
      std::ofstream(key_file) << Json{{"keys", keys}}.dump();
    }
    const std::string socket = home.socket().string();
    const std::string keys = key_file.string();
    stdout_path_ = home.path() / ("harness-out-" + std::to_string(++count_));
    stderr_path_ = home.path() / ("harness-err-" + std::to_string(count_));
    const std::string out = stdout_path_.string(), err = stderr_path_.string();
    std::vector<const char*> argv = {AGENT_HARNESS, "--socket",  socket.c_str(),          "--keys",
                                     keys.c_str(),  "--approve", options.approve.c_str(), nullptr};
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) std::abort();
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (options.user) {
      for (const auto& path : {home.path(), key_file}) {
        if (::chown(path.c_str(), options.user->uid, options.user->gid) != 0) std::abort();
      }
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      if (options.open_files != 0) {
        const rlimit limit{options.open_files, options.open_files};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(120);
      }
      if (options.open_files_soft != 0) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = options.open_files_soft;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(120);
      }
      // Core files allowed, as far as the hard limit lets: the agent must
      // forbid them itself.
      rlimit core{};
      ::getrlimit(RLIMIT_CORE, &core);
      core.rlim_cur = core.rlim_max;
      ::setrlimit(RLIMIT_CORE, &core);
      if (options.user && !become(*options.user)) ::_exit(122);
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
  pid_t pid() const { return pid_; }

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
      {"a pipeline of replies never read",
       [&] {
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

// Under a tiny descriptor limit the cap keeps the agent within its share of
// descriptors: it never runs out, and every client is answered (the longest
// idle ones make way for the next).
TEST(DescriptorLimit, ALowLimitCapsConnectionsAndEveryClientIsAnswered) {
  TempDir home;
  Harness harness(home, {.open_files = 24});
  ASSERT_TRUE(harness.wait_serving());

  // Far more clients than the cap; the kernel queues the rest.
  std::vector<int> clients;
  const Bytes identities = AgentClient::frame(kIdentitiesRequest);
  for (int i = 0; i < 64; ++i) {
    const int fd = connect_raw(home.socket());
    ASSERT_GE(fd, 0) << i;
    clients.push_back(fd);
    ASSERT_EQ(::send(fd, identities.data(), identities.size(), MSG_NOSIGNAL), ssize_t(identities.size()));
  }
  int answered = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (int fd : clients) {
    pollfd p{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) == 1) {
      std::uint8_t header[4];
      answered += ::recv(fd, header, 4, MSG_WAITALL) == 4;
    }
  }
  EXPECT_EQ(answered, 64);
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
    if (!become(User{65534, 65534})) ::_exit(2);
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

// A client program's exit status and standard output.
struct ClientRun {
  int status = -1;
  std::string out;
};

// Runs `argv` with SSH_AUTH_SOCK set to the agent's socket, as `user` when
// given, under `timeout` so that an agent that never answers fails the test
// instead of hanging it (exit status 124).
ClientRun run_client(const TempDir& home, std::vector<std::string> argv, std::optional<User> user = std::nullopt) {
  argv.insert(argv.begin(), {"timeout", "20"});
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  const std::string socket = home.socket().string();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::setenv("SSH_AUTH_SOCK", socket.c_str(), 1);
    if (user && !become(*user)) ::_exit(122);
    ::execvp(args[0], args.data());
    ::_exit(121);
  }
  ::close(out[1]);
  ClientRun run;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, std::size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The descriptors `pid` holds open, all of them or only its sockets.
std::size_t open_descriptors(pid_t pid, bool sockets_only = false) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    count += !sockets_only || std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:");
  }
  return count;
}

// The first line of a /proc file of `pid` that starts with `prefix`.
std::string proc_line(pid_t pid, const char* file, std::string_view prefix) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) return line;
  }
  return "";
}

std::uint64_t resident_kib(pid_t pid) { return std::stoull(proc_line(pid, "status", "VmRSS:").substr(6)); }

// Lets this test process hold a thousand connections and more.
bool raise_own_descriptor_limit(rlim_t needed) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < needed) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// What a desktop session gives a program (a soft limit of 1024 under a larger
// hard one), and a hard limit too small to raise: either way 1,100 idle
// clients, as many ssh sessions would hold, leave room for a real ssh-add.
TEST(ConnectionCap, SshAddAnswersAfterManyIdleClients) {
  constexpr int kIdleClients = 1100;
  if (!raise_own_descriptor_limit(2 * kIdleClients)) GTEST_SKIP() << "needs a hard descriptor limit of 2200";
  struct Case {
    const char* what;
    Harness::Options limits;
    rlim_t agent_limit;  // what the agent then runs with
  } cases[] = {
      {"soft limit 1024",
       {.open_files_soft = 1024},
       [] {
         rlimit limit{};
         ::getrlimit(RLIMIT_NOFILE, &limit);
         return limit.rlim_max;
       }()},
      {"hard limit 512", {.open_files = 512}, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    Harness harness(home, c.limits);
    ASSERT_TRUE(harness.wait_serving());
    std::deque<UniqueFd> idle;
    for (int i = 0; i < kIdleClients; ++i) {
      idle.emplace_back(connect_raw(home.socket()));
      ASSERT_GE(idle.back().get(), 0) << i;
    }
    const ClientRun listed = run_client(home, {"ssh-add", "-l"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(count_of(listed.out, "\n"), std::size(kHarnessKeys)) << listed.out;
    // The cap, the runtime's own few, and one client waiting for a slot.
    EXPECT_LE(open_descriptors(harness.pid()), agent_connection_cap(c.agent_limit) + 16);
    idle.clear();
    expect_full_service(home);
    EXPECT_EQ(harness.errors(), "");
  }
}

// A client that announces the largest frame and sends nothing more costs
// the agent its connection, not the 256 KiB it announced.
TEST(ConnectionCap, ClientsHoldingALargeFrameHeaderCostLittleMemory) {
  constexpr int kClients = 1000;
  if (!raise_own_descriptor_limit(2 * kClients)) GTEST_SKIP() << "needs a hard descriptor limit of 2000";
  TempDir home;
  Harness harness(home, {});
  ASSERT_TRUE(harness.wait_serving());
  const std::uint64_t before = resident_kib(harness.pid());

  const Bytes largest_header{0, 4, 0, 0};
  std::deque<UniqueFd> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(connect_raw(home.socket()));
    ASSERT_GE(clients.back().get(), 0) << i;
    ASSERT_EQ(::send(clients.back().get(), largest_header.data(), 4, MSG_NOSIGNAL), 4);
  }
  // Every client accepted (the listener is the one socket more) and its
  // header read.
  const auto held = [&] { return open_descriptors(harness.pid(), /*sockets_only=*/true) >= kClients + 1; };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!held() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Resident memory once it stops growing (well within the stall limit).
  std::uint64_t after = resident_kib(harness.pid());
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(250ms);
    const std::uint64_t now = resident_kib(harness.pid());
    if (now <= after) break;
    after = now;
  }
  ASSERT_TRUE(held()) << "still held, not yet closed as stalled, when measured";
  EXPECT_LT(after - before, 64u * 1024) << "KiB for " << kClients << " clients";
  std::printf("resident memory for %d clients holding a 256 KiB header: +%llu KiB\n", kClients,
              static_cast<unsigned long long>(after - before));
  expect_full_service(home);
  EXPECT_EQ(harness.errors(), "");
}

// The agent, run as an ordinary user, writes no core file and keeps its
// memory from the user's other processes; it still serves them.
TEST(ProcessProtection, NoCoreFileAndNoMemoryReadsByTheSameUser) {
  const auto user = unprivileged_user();
  TempDir home;
  Harness harness(home, {.user = user});
  ASSERT_TRUE(harness.wait_serving());

  constexpr std::string_view kCoreLimit = "Max core file size";
  std::istringstream core(proc_line(harness.pid(), "limits", kCoreLimit).substr(kCoreLimit.size()));
  std::string soft, hard;
  core >> soft >> hard;
  EXPECT_EQ(soft, "0");
  EXPECT_EQ(hard, "0");

  // Exit codes: 0 nothing readable; 1 memory opened; 2 memory read; 3
  // environment read; 4 cannot switch user.
  const pid_t target = harness.pid();
  const pid_t reader = ::fork();
  if (reader == 0) {
    if (user && !become(*user)) ::_exit(4);
    const std::string proc = "/proc/" + std::to_string(target);
    const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem >= 0) ::_exit(1);
    // Any mapped address will do: /proc/<pid>/maps names one when readable.
    std::uintptr_t address = 0x10000;
    if (std::ifstream maps(proc + "/maps"); maps) maps >> std::hex >> address;
    char buffer[16];
    iovec local{buffer, sizeof buffer}, remote{reinterpret_cast<void*>(address), sizeof buffer};
    if (::process_vm_readv(target, &local, 1, &remote, 1, 0) > 0) ::_exit(2);
    if (std::ifstream environ(proc + "/environ"); environ && environ.get() != EOF) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const ClientRun listed = run_client(home, {"ssh-add", "-l"}, user);
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(count_of(listed.out, "\n"), std::size(kHarnessKeys)) << listed.out;
  EXPECT_EQ(harness.errors(), "");
}

}  // namespace
}  // namespace tarnwick::agent::testing
