// The socket server: folder and socket modes, the probe, stale files, failures
// at start, peer checks, client names and the release of the runtime.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <deque>

#include "agent/peer_identity.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "tests/support/agent_test_support.h"
#include "tests/support/eventually.h"

namespace tarnwick::agent {
namespace {

using namespace testing;

mode_t mode_of(const std::filesystem::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

std::shared_ptr<AgentCore> new_core(std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>()) {
  return std::make_shared<AgentCore>(std::move(hooks));
}

// A core holding one Ed25519 key that needs approval.
std::shared_ptr<AgentCore> core_with_confirm_key(std::shared_ptr<RecordingHooks> hooks) {
  auto core = new_core(std::move(hooks));
  const auto loaded = set_agent_keys_blocking(*core, inputs(fixture_key("openssh-ed25519", "e", "ed", true)));
  if (loaded[0].error) ADD_FAILURE() << *loaded[0].error;
  return core;
}

// Leaves a socket file behind that nobody listens on, as a crash would.
void make_stale_socket(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

bool answers_identities(const std::filesystem::path& socket) {
  AgentClient client(socket);
  auto answer = client.request(kIdentitiesRequest);
  return answer && parse_identities(*answer);
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(AgentServer, FolderAndSocketModesWhateverTheUmask) {
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
    SCOPED_TRACE(mask);
    ScopedUmask scoped(mask);
    TempDir home;
    TestAgent agent(home.socket(), new_core());
    ASSERT_TRUE(agent.serving());
    EXPECT_EQ(mode_of(home.socket().parent_path()), 0700u);
    EXPECT_EQ(mode_of(home.socket()), 0600u);
  }
}

TEST(AgentServer, ExistingFolderIsSetBackTo0700) {
  TempDir home;
  std::filesystem::create_directories(home.socket().parent_path());
  ::chmod(home.socket().parent_path().c_str(), 0755);
  TestAgent agent(home.socket(), new_core());
  ASSERT_TRUE(agent.serving());
  EXPECT_EQ(mode_of(home.socket().parent_path()), 0700u);
}

TEST(AgentServer, SecondServerOnTheSamePathEndsAndTheFirstKeepsServing) {
  TempDir home;
  TestAgent first(home.socket(), new_core());
  ASSERT_TRUE(first.serving());

  auto second_running = std::make_shared<std::atomic<bool>>(false);
  ::testing::internal::CaptureStderr();
  run_agent_thread(home.socket(), new_core(), second_running);
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stderr_text, "SSH agent 無法啟動：已經有另一個Tarnwick在提供 SSH agent\n");
  EXPECT_FALSE(second_running->load());

  EXPECT_TRUE(first.serving());
  EXPECT_FALSE(first.ended_with());
  EXPECT_TRUE(answers_identities(home.socket()));
}

// A listener planted at the socket path that never accepts, its queue full,
// holds a probe that waits for a place in that queue for ever. The path is
// taken all the same: the server ends as it does for another agent, at once.
TEST(AgentServer, AListenerThatNeverAcceptsEndsTheServerWithoutWaiting) {
  TempDir home;
  std::filesystem::create_directories(home.socket().parent_path());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, home.socket().c_str(), sizeof address.sun_path - 1);
  const UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  std::deque<UniqueFd> queued;  // clients the listener never takes
  for (bool full = false; !full;) {
    ASSERT_LT(queued.size(), 64u) << "the queue does not fill";
    const UniqueFd& client = queued.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    full = ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
    if (full) {
      ASSERT_EQ(errno, EAGAIN);
    }
  }

  auto running = std::make_shared<std::atomic<bool>>(false);
  ::testing::internal::CaptureStderr();
  const auto ended = tarnwick::testing::answer_within(10s, [path = home.socket(), running] {
    run_agent_thread(path, new_core(), running);
    return true;
  });
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended.has_value()) << "the probe waits on the planted listener";
  EXPECT_EQ(stderr_text, "SSH agent 無法啟動：已經有另一個Tarnwick在提供 SSH agent\n");
  EXPECT_FALSE(running->load());
}

TEST(AgentServer, StaleSocketAndRegularFileAreReplaced) {
  for (bool regular_file : {false, true}) {
    SCOPED_TRACE(regular_file ? "regular file" : "stale socket");
    TempDir home;
    if (regular_file) {
      std::filesystem::create_directories(home.socket().parent_path());
      std::ofstream(home.socket()) << "left over";
    } else {
      make_stale_socket(home.socket());
    }
    TestAgent agent(home.socket(), new_core());
    ASSERT_TRUE(agent.serving());
    EXPECT_TRUE(answers_identities(home.socket()));
  }
}

// What stands at the socket path and the system error the server ends with.
TEST(AgentServer, UnremovableThingsAtThePathEndTheServerWithTheSystemError) {
  {
    SCOPED_TRACE("folder");
    TempDir home;
    std::filesystem::create_directories(home.socket());
    TestAgent agent(home.socket(), new_core());
    EXPECT_EQ(agent.ended_with(10s), os_error_text(EISDIR));
    EXPECT_FALSE(agent.running()->load());
  }
  {
    SCOPED_TRACE("dangling symbolic link");
    TempDir home;
    std::filesystem::create_directories(home.socket().parent_path());
    std::filesystem::create_symlink(home.path() / "nowhere", home.socket());
    TestAgent agent(home.socket(), new_core());
    EXPECT_EQ(agent.ended_with(10s), os_error_text(EADDRINUSE));
    EXPECT_TRUE(std::filesystem::is_symlink(home.socket())) << "the link is neither probed nor removed";
    EXPECT_FALSE(std::filesystem::exists(home.path() / "nowhere"));
  }
  {
    SCOPED_TRACE("folder that cannot be made");
    TempDir home;
    std::ofstream(home.path() / ".tarnwick") << "a file where the folder goes";
    TestAgent agent(home.socket(), new_core());
    auto error = agent.ended_with(10s);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->ends_with(")")) << *error;
    EXPECT_NE(error->find("(os error "), std::string::npos) << *error;
  }
}

TEST(AgentServer, SocketPathMustFitTheSocketAddress) {
  TempDir home;
  auto path_of_length = [&](std::size_t length) {
    std::string text = (home.path() / "s").string();
    text.append(length - text.size(), 'x');
    return std::filesystem::path(text);
  };
  const auto longest = path_of_length(107);
  {
    TestAgent agent(longest, new_core());
    EXPECT_TRUE(agent.serving());
  }
  const auto too_long = path_of_length(108);
  TestAgent agent(too_long, new_core());
  EXPECT_EQ(agent.ended_with(10s), os_error_text(ENAMETOOLONG));
}

TEST(AgentServer, ClientNameComesFromThePeerProcess) {
  TempDir home;
  auto hooks = std::make_shared<RecordingHooks>();
  auto core = core_with_confirm_key(hooks);
  TestAgent agent(home.socket(), core);
  AgentClient client(home.socket());
  auto identities = parse_identities(*client.request(kIdentitiesRequest));
  ASSERT_TRUE(identities);
  ASSERT_EQ(client.request(sign_request(identities->at(0).first, as_bytes("x")))->at(0), 14);
  const std::string executable = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  ASSERT_EQ(hooks->approvals().size(), 1u);
  EXPECT_EQ(hooks->approvals()[0].client, executable);
  EXPECT_EQ(hooks->notices().at(0).client, executable);
}

// Peers of other users are closed without a reply, and so are peers whose
// credentials cannot be read; names are passed on as found, empty included.
TEST(AgentServer, PeerCheckAndNamesThroughThePlatformLayer) {
  struct Case {
    const char* what;
    std::optional<PeerCredentials> credentials;
    bool served;
    std::string name;
  } cases[] = {
      {"own user", PeerCredentials{4242, ::geteuid(), ::getegid()}, true, "ssh-add"},
      {"root", PeerCredentials{4242, 0, 0}, true, "sudo"},
      {"unknown process name", PeerCredentials{4243, ::geteuid(), ::getegid()}, true, ""},
      {"another user", PeerCredentials{4242, ::geteuid() + 1000, 1000}, false, ""},
      {"no credentials", std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.credentials && c.credentials->uid == 0 && ::geteuid() == 0 && !c.served) continue;
    TempDir home;
    auto hooks = std::make_shared<RecordingHooks>();
    auto core = core_with_confirm_key(hooks);
    AgentServerOptions options;
    options.peers = std::make_shared<FixedPeerIdentity>(
        c.credentials, std::map<pid_t, std::string>{{4242, c.name.empty() ? "x" : c.name}});
    TestAgent agent(home.socket(), core, options);
    AgentClient client(home.socket());
    // A refused peer may find the connection closed before its request is out.
    const bool sent = client.send_message(kIdentitiesRequest);
    if (!c.served) {
      EXPECT_TRUE(client.closed_by_agent());
      EXPECT_FALSE(answers_identities(home.socket()));
      continue;
    }
    ASSERT_TRUE(sent);
    auto identities = parse_identities(*client.read_message());
    ASSERT_TRUE(identities);
    ASSERT_EQ(client.request(sign_request(identities->at(0).first, as_bytes("x")))->at(0), 14);
    ASSERT_EQ(hooks->approvals().size(), 1u);
    EXPECT_EQ(hooks->approvals()[0].client, c.name);
  }
}

// Keeps every free descriptor of the process busy until released, under a
// lowered limit that is restored afterwards.
class DescriptorExhaustion {
 public:
  DescriptorExhaustion() {
    ::getrlimit(RLIMIT_NOFILE, &old_limit_);
    const int probe = ::dup(0);
    rlimit tight = old_limit_;
    tight.rlim_cur = static_cast<rlim_t>(probe) + 64;
    ::close(probe);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    for (int fd; (fd = ::dup(0)) >= 0;) fillers_.push_back(fd);
  }
  ~DescriptorExhaustion() { release(); }
  void release() {
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
    ::setrlimit(RLIMIT_NOFILE, &old_limit_);
  }

 private:
  rlimit old_limit_{};
  std::vector<int> fillers_;
};

// Running out of descriptors pauses accepting; the server goes on when some
// are free again.
TEST(AgentServer, OutOfDescriptorsPausesAcceptingAndGoesOn) {
  TempDir home;
  TestAgent agent(home.socket(), new_core());
  ASSERT_TRUE(agent.serving());
  ASSERT_TRUE(answers_identities(home.socket()));
  std::this_thread::sleep_for(50ms);  // earlier connections are closed on both sides

  AgentClient client(home.socket(), /*connect_now=*/false);
  DescriptorExhaustion exhaustion;
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(client.send_message(kIdentitiesRequest));
  std::this_thread::sleep_for(300ms);  // the server meets EMFILE meanwhile
  exhaustion.release();
  EXPECT_EQ(client.read_message(), kNoIdentities);
  EXPECT_FALSE(agent.ended_with());
  EXPECT_TRUE(answers_identities(home.socket()));
}

// At the cap a new client takes the slot of the connection that has waited
// longest for its next request; a connection whose request is being answered
// keeps its slot however long it has been there.
TEST(AgentServer, AtTheCapTheLongestIdleConnectionMakesWay) {
  TempDir home;
  auto hooks = std::make_shared<RecordingHooks>();
  auto core = core_with_confirm_key(hooks);
  AgentServerOptions options;
  options.max_connections = 3;
  TestAgent agent(home.socket(), core, options);
  ASSERT_TRUE(agent.serving());
  auto served = [](AgentClient& client) {
    auto answer = client.request(kIdentitiesRequest);
    return answer && parse_identities(*answer);
  };

  AgentClient a(home.socket()), b(home.socket()), c(home.socket());
  ASSERT_TRUE(served(a));
  ASSERT_TRUE(served(b));
  ASSERT_TRUE(served(c));
  ASSERT_TRUE(served(a));  // idle longest now: b, then c, then a

  AgentClient d(home.socket());
  ASSERT_TRUE(served(d));
  EXPECT_TRUE(b.hung_up_within(10s));
  EXPECT_TRUE(served(a));
  EXPECT_TRUE(served(c));  // idle longest now: d, then a, then c

  hooks->close_gate();
  const auto listed = d.request(kIdentitiesRequest);
  ASSERT_TRUE(listed);
  const auto blob = parse_identities(*listed)->at(0).first;
  ASSERT_TRUE(d.send_message(sign_request(blob, as_bytes("x"))));
  ASSERT_TRUE(hooks->wait_for_approvals(1));  // d is being answered: a is the one to go
  AgentClient e(home.socket());
  EXPECT_TRUE(served(e));
  EXPECT_TRUE(a.hung_up_within(10s));
  EXPECT_FALSE(d.hung_up_within(0ms));
  hooks->open_gate();
  EXPECT_EQ(d.read_message().value_or(Bytes{}).at(0), 14);
  EXPECT_TRUE(served(c));
  EXPECT_TRUE(served(e));
}

// At the cap, while one client's prompt stays open and the longest-idle
// client has sent a request for a confirm key (still unread, or already
// waiting behind the prompt), a new client is answered: the longest-idle
// connection makes way without being asked about, and accepting waits for
// nobody's answer. The hook here never answers and ignores the withdrawal, as
// a prompt nobody takes down would.
TEST(AgentServer, AtTheCapAnUnansweredPromptNeverHoldsUpANewClient) {
  TempDir home;
  auto hooks = std::make_shared<RecordingHooks>();
  hooks->ignore_withdrawal();
  auto core = core_with_confirm_key(hooks);
  Bytes blob;
  {
    ReadGuard guard = core->keys.lock().read_blocking();
    blob = core->keys.keys(guard)[0].blob();
  }
  AgentServerOptions options;
  options.max_connections = 2;
  TestAgent agent(home.socket(), core, options);
  ASSERT_TRUE(agent.serving());
  hooks->close_gate();

  AgentClient queued(home.socket());
  ASSERT_TRUE(queued.request(kIdentitiesRequest));  // idle longest from here on
  AgentClient asked(home.socket());
  ASSERT_TRUE(asked.send_message(sign_request(blob, as_bytes("x"))));
  ASSERT_TRUE(hooks->wait_for_approvals(1));  // the prompt is open and stays so
  ASSERT_TRUE(queued.send_message(sign_request(blob, as_bytes("x"))));

  // Without this fix the new client waits as long as the prompt does; a
  // bound far above a second keeps the test calm on a loaded machine.
  AgentClient newcomer(home.socket());
  timeval bound{5, 0};
  ASSERT_EQ(::setsockopt(newcomer.fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
  const auto listed = newcomer.request(kIdentitiesRequest);
  ASSERT_TRUE(listed) << "the new client got no answer";
  EXPECT_TRUE(parse_identities(*listed));

  EXPECT_TRUE(queued.closed_by_agent()) << "the longest-idle connection made way without a reply";
  EXPECT_FALSE(asked.hung_up_within(0ms));
  hooks->open_gate();
  EXPECT_EQ(asked.read_message().value_or(Bytes{}).at(0), 14);
  EXPECT_EQ(hooks->approvals().size(), 1u) << "nobody was asked about the connection that made way";
  EXPECT_TRUE(newcomer.request(kIdentitiesRequest));
}

// Once a frame has begun it must be complete within the stall limit, whether
// its bytes stop or only trickle in, and a reply must be taken within it; the
// wait between requests has no limit.
TEST(AgentServer, AFrameThatStallsIsClosedWhileAnIdleConnectionIsKept) {
  constexpr auto kStall = 1s;
  TempDir home;
  AgentServerOptions options;
  options.frame_stall_limit = kStall;
  TestAgent agent(home.socket(), new_core(), options);
  AgentClient idle(home.socket());
  ASSERT_TRUE(idle.request(kIdentitiesRequest));

  const Bytes identities = AgentClient::frame(kIdentitiesRequest);
  struct Case {
    const char* what;
    Bytes bytes;
    std::chrono::milliseconds between_bytes;  // 0: all at once
    bool closed;
  } cases[] = {
      {"cut in the length", {0, 0}, 0ms, true},
      {"cut in the body", {0, 0, 0, 5, 11}, 0ms, true},
      {"the largest frame's length alone", {0, 4, 0, 0}, 0ms, true},
      {"trickling in slower than the limit", identities, 400ms, true},
      {"in pieces within the limit", identities, 100ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AgentClient client(home.socket());
    const auto start = std::chrono::steady_clock::now();
    if (c.between_bytes == 0ms) {
      ASSERT_TRUE(client.send_raw(c.bytes));
    } else {
      for (std::uint8_t byte : c.bytes) {
        if (!client.send_raw(Bytes{byte})) break;  // closed by the agent
        std::this_thread::sleep_for(c.between_bytes);
      }
    }
    if (c.closed) {
      EXPECT_TRUE(client.hung_up_within(10s));
      EXPECT_GE(std::chrono::steady_clock::now() - start, kStall);
    } else {
      EXPECT_EQ(client.read_message(), kNoIdentities);
    }
  }
  {
    SCOPED_TRACE("replies never taken");
    AgentClient client(home.socket());
    // Requests until the agent stops taking them: its replies fill the socket.
    for (int sent = 0; sent < 100000; ++sent) {
      pollfd room{client.fd(), POLLOUT, 0};
      if (::poll(&room, 1, 200) != 1 || !client.send_raw(identities)) break;
    }
    EXPECT_TRUE(client.hung_up_within(10s));
  }
  EXPECT_EQ(idle.request(kIdentitiesRequest), kNoIdentities);
}

// Releasing the runtime ends every connection, including one queued for the
// lock behind a writer and one whose approval is still open.
TEST(AgentServer, ReleasingTheRuntimeEndsConnectionsSafely) {
  TempDir home;
  auto hooks = std::make_shared<RecordingHooks>();
  auto core = core_with_confirm_key(hooks);
  Bytes blob;
  {
    ReadGuard guard = core->keys.lock().read_blocking();
    blob = core->keys.keys(guard)[0].blob();
  }
  std::optional<AgentClient> waiting_for_lock, waiting_for_user;
  WriteGuard writer;
  {
    TestAgent agent(home.socket(), core);
    hooks->close_gate();
    waiting_for_user.emplace(home.socket());
    ASSERT_TRUE(waiting_for_user->send_message(sign_request(blob, as_bytes("x"))));
    ASSERT_TRUE(hooks->wait_for_approvals(1));
    writer = core->keys.lock().write_blocking();
    waiting_for_lock.emplace(home.socket());
    ASSERT_TRUE(waiting_for_lock->send_message(kIdentitiesRequest));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (core->keys.lock().snapshot().waiting == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(core->keys.lock().snapshot().waiting, 1u);
  }
  EXPECT_EQ(core->keys.lock().snapshot().waiting, 0u);
  writer.reset();
  EXPECT_TRUE(waiting_for_lock->closed_by_agent());
  EXPECT_TRUE(waiting_for_user->closed_by_agent());
  hooks->open_gate();  // the approval thread finds its runtime gone
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(hooks->notices().empty());
  EXPECT_TRUE(core->keys.lock().try_write());
}

}  // namespace
}  // namespace tarnwick::agent
