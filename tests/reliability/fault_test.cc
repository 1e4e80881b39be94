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

#include <cctype>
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
#include "tests/support/agent_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/proc_files.h"
#include "tests/support/run_folder.h"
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

using tarnwick::testing::proc_line;
using tarnwick::testing::RunAs;
using tarnwick::testing::status_field;

// Root may switch to another user; everyone else stays who they are.
std::optional<RunAs> unprivileged_user() {
  if (::geteuid() == 0) return RunAs{65534, 65534};  // nobody, nogroup
  return std::nullopt;
}

// Runs `body` in a forked child, as `user` when given, and answers its exit
// code (-1 when it did not exit; 126 when it could not switch). The body
// runs after a fork in a threaded process: async-signal-safe calls only.
template <class Body>
int exit_code_of_child(const std::optional<RunAs>& user, Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0)) ::_exit(126);
    ::_exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// agent-harness as a child process. Closing its standard input ends it.
class Harness {
 public:
  struct Options {
    std::string approve = "allow";
    rlim_t open_files = 0;       // soft and hard; 0: inherited
    rlim_t open_files_soft = 0;  // the soft limit alone, under the hard one; 0: as above
    std::optional<RunAs> user;   // runs as this user; needs root
    std::optional<std::chrono::milliseconds> frame_stall_limit;  // the agent's own when absent
  };

  Harness(const TempDir& home, Options options)
      : home_(home),
        stdout_path_(home.path() / ("harness-out-" + std::to_string(++count_))),
        stderr_path_(home.path() / ("harness-err-" + std::to_string(count_))),
        key_file_(written_key_file(home)),
        run_folder_(options.user),
        program_(options.user ? run_folder_.copy(AGENT_HARNESS) : std::filesystem::path(AGENT_HARNESS)),
        child_(arguments(home, options), child_options(home, options)) {}

  ~Harness() {
    // Ends by itself once its input closes; a kill only if it hangs.
    child_.close_stdin();
    if (!child_.wait(5s)) kill_hard();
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

  bool running() { return !child_.wait(0ms); }
  pid_t pid() const { return child_.pid(); }

  void kill_hard() {
    child_.signal(SIGKILL);
    child_.wait(std::chrono::hours(1));
  }

  // The exit status once it has ended within `timeout`.
  std::optional<int> exit_code(std::chrono::milliseconds timeout) {
    const auto status = child_.wait(timeout);
    if (!status || !WIFEXITED(*status)) return std::nullopt;
    return WEXITSTATUS(*status);
  }

  std::string output() const { return read_file(stdout_path_); }
  std::string errors() const { return read_file(stderr_path_); }

 private:
  // The keys of kHarnessKeys, written once per home.
  static std::filesystem::path written_key_file(const TempDir& home) {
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
    return key_file;
  }

  std::vector<std::string> arguments(const TempDir& home, const Options& options) const {
    std::vector<std::string> list{program_.string(),  "--socket",  home.socket().string(), "--keys",
                                  key_file_.string(), "--approve", options.approve};
    if (options.frame_stall_limit) {
      list.insert(list.end(), {"--frame-stall-limit", std::to_string(options.frame_stall_limit->count())});
    }
    return list;
  }

  tarnwick::testing::ChildOptions child_options(const TempDir& home, const Options& options) const {
    if (options.user) {
      for (const auto& path : {home.path(), key_file_}) {
        if (::chown(path.c_str(), options.user->uid, options.user->gid) != 0) std::abort();
      }
    }
    tarnwick::testing::ChildOptions child{
        .out_file = stdout_path_.string(), .err_file = stderr_path_.string(), .user = options.user};
    if (options.open_files != 0) child.limits.push_back({RLIMIT_NOFILE, options.open_files, options.open_files});
    if (options.open_files_soft != 0) {
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      child.limits.push_back({RLIMIT_NOFILE, options.open_files_soft, limit.rlim_max});
    }
    // Core files allowed, as far as the hard limit lets: the agent must
    // forbid them itself.
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    child.limits.push_back({RLIMIT_CORE, core.rlim_max, core.rlim_max});
    return child;
  }

  const TempDir& home_;
  std::filesystem::path stdout_path_, stderr_path_, key_file_;
  // Another user runs a copy: the build tree may be out of that user's reach.
  tarnwick::testing::RunFolder run_folder_;
  std::filesystem::path program_;
  tarnwick::testing::ChildProcess child_;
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
  done.store(true);
  steady.join();
  EXPECT_EQ(steady_lost.load(), 0);
  EXPECT_GT(steady_signed.load(), 0);
  ASSERT_TRUE(harness.running());
  // Its own approval takes its turn behind whatever the vanished clients
  // left in the queue.
  expect_full_service(home);

  // Approvals are asked one at a time, and a client that has hung up is
  // withdrawn: asked no more once it has left, and neither signed for nor
  // reported when it leaves while it is asked (the harness's prompt stays,
  // as the system's does, and its late allow is overruled). The full
  // service's approval and signature are the one more of each.
  const std::size_t vanished_approvals = 16 * 10 / cases.size();
  const std::string confirm_notice = "\"id\":\"openssh-ed25519\"";
  const std::size_t asked = count_of(harness.output(), "\"approval\"") - 1;
  const std::size_t reported = count_of(harness.output(), confirm_notice) - confirm_mentions_before - 1;
  EXPECT_LT(asked, vanished_approvals) << "clients gone by their turn were asked";
  EXPECT_LE(reported, asked);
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
  // Exit codes: 0 closed without reply, 1 answered, 3 cannot connect, 4 no
  // end within 10 s.
  const int outcome = exit_code_of_child(RunAs{65534, 65534}, [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 3;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return 4;
    std::uint8_t byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1;
  });
  EXPECT_EQ(outcome, 0);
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
ClientRun run_client(const TempDir& home, std::vector<std::string> argv, std::optional<RunAs> user = std::nullopt) {
  argv.insert(argv.begin(), {"/usr/bin/timeout", "20"});
  const auto result = tarnwick::testing::run_command(argv, {.env = {"SSH_AUTH_SOCK=" + home.socket().string()},
                                                            .in = tarnwick::testing::Stream::kInherit,
                                                            .err = tarnwick::testing::Stream::kInherit,
                                                            .user = user});
  return {result.exit_code(), result.out};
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

std::uint64_t resident_kib(pid_t pid) { return std::stoull(status_field(pid, "VmRSS")); }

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
  // Stalled frames are kept far longer than a busy machine may take to accept
  // a thousand clients and measure; the limit itself is tested elsewhere.
  Harness harness(home, {.frame_stall_limit = std::chrono::minutes(10)});
  ASSERT_TRUE(harness.wait_serving());
  const std::uint64_t before = resident_kib(harness.pid());

  const Bytes largest_header{0, 4, 0, 0};
  std::deque<UniqueFd> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(connect_raw(home.socket()));
    ASSERT_GE(clients.back().get(), 0) << i;
    ASSERT_EQ(::send(clients.back().get(), largest_header.data(), 4, MSG_NOSIGNAL), 4);
  }
  // Every client accepted (the listener is the one socket more): the
  // agent's open sockets, as the kernel lists them, tell.
  const auto held = [&] { return open_descriptors(harness.pid(), /*sockets_only=*/true) >= kClients + 1; };
  ASSERT_TRUE(tarnwick::testing::eventually(held, 120s)) << "the agent never held every client";
  // Resident memory once it stops growing.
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
  // environment read. The paths are made before the fork.
  const std::string proc = "/proc/" + std::to_string(harness.pid());
  const std::string mem_path = proc + "/mem", maps_path = proc + "/maps", environ_path = proc + "/environ";
  const int outcome = exit_code_of_child(user, [&] {
    if (::open(mem_path.c_str(), O_RDONLY | O_CLOEXEC) >= 0) return 1;
    // Any mapped address will do: /proc/<pid>/maps starts with one when
    // readable.
    std::uintptr_t address = 0x10000;
    char text[32] = {};
    if (const int maps = ::open(maps_path.c_str(), O_RDONLY | O_CLOEXEC); maps >= 0) {
      if (::read(maps, text, sizeof text - 1) > 0) {
        address = 0;
        for (const char* c = text; std::isxdigit(static_cast<unsigned char>(*c)); ++c) {
          address = address * 16 + static_cast<std::uintptr_t>(*c <= '9' ? *c - '0' : (*c | 0x20) - 'a' + 10);
        }
      }
    }
    char buffer[16];
    iovec local{buffer, sizeof buffer}, remote{reinterpret_cast<void*>(address), sizeof buffer};
    if (::process_vm_readv(harness.pid(), &local, 1, &remote, 1, 0) > 0) return 2;
    if (const int environ = ::open(environ_path.c_str(), O_RDONLY | O_CLOEXEC); environ >= 0) {
      if (::read(environ, buffer, 1) > 0) return 3;
    }
    return 0;
  });
  EXPECT_EQ(outcome, 0);

  const ClientRun listed = run_client(home, {"ssh-add", "-l"}, user);
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(count_of(listed.out, "\n"), std::size(kHarnessKeys)) << listed.out;
  EXPECT_EQ(harness.errors(), "");
}

}  // namespace
}  // namespace tarnwick::agent::testing
