// The agent against OpenSSH itself: agent-harness serving fixture keys, with
// ssh-add, ssh-keygen -Y sign / verify, and ssh logging into a private sshd.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/agent_test_support.h"
#include "tests/support/child_process.h"

namespace tarnwick::agent {
namespace {

using namespace testing;
using Json = nlohmann::ordered_json;

using tarnwick::testing::ChildOptions;
using Child = tarnwick::testing::ChildProcess;
using Outcome = tarnwick::testing::ChildResult;

// Runs `argv` to completion through run_command, passing `env` as the child's environment entries
// and `input` as what it reads. The tests pass agent.env() here so that the OpenSSH tools reach
// the harness socket.
Outcome run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
            std::string_view input = {}) {
  return tarnwick::testing::run_command(argv, {.env = env}, input);
}

int exit_code(const Outcome& outcome) { return outcome.exit_code(); }

// The harness binary is looked up under the build tree named by TARNWICK_BINARY_DIR, at
// tools/agent_harness/agent-harness.
std::string harness_path() { return std::string(TARNWICK_BINARY_DIR) + "/tools/agent_harness/agent-harness"; }

// One fixture file, the name the agent lists for it as its comment, and its passphrase. An empty
// passphrase means the keys.json entry gets no "passphrase" member at all.
struct FixtureKey {
  std::string file;  // in tests/fixtures/keys, with a .pub beside it
  std::string name;
  std::string passphrase;
};

// The order here is the order everywhere else: ids are "id-<index>", and load results, ssh-add -L
// lines and ssh-add -l lines are all checked in this order. The set covers ed25519, three ECDSA
// curves, RSA in OpenSSH form and a PKCS#8 file, with one non-ASCII name and one encrypted key.
const std::vector<FixtureKey> kKeys = {
    {"openssh-ed25519", "ed25519 鑰匙", ""},
    {"openssh-ecdsa256", "p256", ""},
    {"openssh-ecdsa384-enc", "p384 encrypted", "correct horse"},
    {"openssh-ecdsa521", "p521", ""},
    {"openssh-rsa3072", "rsa 3072", ""},
    {"same-rsa2048.pkcs8", "rsa pkcs8", ""},
};

// Keeps only the first two fields of the .pub file, the algorithm and the base64 blob, and drops
// the file's own comment. The result can then be compared with agent output that carries the
// agent's name instead.
std::string public_key_of(const FixtureKey& key) {
  std::istringstream line(read_file(fixture_path(key.file + ".pub")));
  std::string algorithm, base64;
  line >> algorithm >> base64;
  return algorithm + " " + base64;
}

// agent-harness serving the fixture keys in a fresh HOME.
class HarnessAgent {
 public:
  // Writes keys.json with one entry per fixture: id, name, private key text, the `confirm` flag,
  // and a passphrase only when one is set. It also copies every .pub into HOME, because ssh-keygen
  // -f and ssh -i are pointed at those public files and the signing goes through the agent.
  explicit HarnessAgent(const std::string& approve = "allow", bool confirm = false) {
    Json keys = Json::array();
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      Json key{{"id", "id-" + std::to_string(i)},
               {"name", kKeys[i].name},
               {"private_key", read_file(fixture_path(kKeys[i].file))},
               {"confirm", confirm}};
      if (!kKeys[i].passphrase.empty()) key["passphrase"] = kKeys[i].passphrase;
      keys.push_back(key);
    }
    std::ofstream(home.path() / "keys.json") << Json{{"keys", keys}}.dump();
    for (const auto& key : kKeys) {
      std::filesystem::copy_file(fixture_path(key.file + ".pub"), home.path() / (key.file + ".pub"));
    }
    // The harness runs with HOME set to the temporary folder. `approve` is passed through
    // unchanged; the tests use "allow", "refuse" and "delay:50".
    child.emplace(std::vector<std::string>{harness_path(), "--socket", socket().string(), "--keys",
                                           (home.path() / "keys.json").string(), "--approve", approve},
                  ChildOptions{.env = {"HOME=" + home.path().string()}});
    // The harness's first output line is the load results. It is parsed with exceptions off, so a
    // malformed line leaves a discarded value that HarnessReportsEveryLoadResult reports, instead
    // of a throw inside the constructor.
    auto results = child->read_line();
    if (results) load_results = Json::parse(*results, nullptr, false);
    // Polls every 5 ms for up to 60 s until a client can connect. If the deadline passes, the
    // constructor returns anyway and the test fails on its first request.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline && !AgentClient(socket()).connected()) {
      std::this_thread::sleep_for(5ms);
    }
  }

  std::filesystem::path socket() const { return home.socket(); }
  // SSH_AUTH_SOCK points the OpenSSH tools at the harness, and HOME keeps them inside the
  // temporary folder.
  std::vector<std::string> env() const {
    return {"SSH_AUTH_SOCK=" + socket().string(), "HOME=" + home.path().string()};
  }
  std::filesystem::path pub(const FixtureKey& key) const { return home.path() / (key.file + ".pub"); }

  // Declared before `child`, so it is destroyed after it: the harness is gone before its folder is
  // removed.
  TempDir home;
  std::optional<Child> child;
  // Stays null when the harness printed no first line.
  Json load_results;
};

// Expects one result per fixture, in kKeys order, none carrying "error". Because ordered_json
// keeps members in parse order, the last check also proves the harness writes "id" first.
TEST(AgentPeer, HarnessReportsEveryLoadResult) {
  HarnessAgent agent;
  ASSERT_TRUE(agent.load_results.is_array()) << agent.load_results;
  ASSERT_EQ(agent.load_results.size(), kKeys.size());
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    const auto& result = agent.load_results[i];
    EXPECT_EQ(result["id"], "id-" + std::to_string(i));
    EXPECT_FALSE(result.contains("error")) << result;
    EXPECT_EQ(result.begin().key(), "id") << "members in declaration order";
  }
}

// ssh-add -L must match exactly: "algorithm base64 name" for every key, in load order. For ssh-add
// -l, each line must begin with the bits and fingerprint that ssh-keygen -lf computes on its own
// from the same .pub, followed by the name.
TEST(AgentPeer, SshAddListsEveryKeyInLoadOrderWithItsName) {
  HarnessAgent agent;
  const auto listed = run({"/usr/bin/ssh-add", "-L"}, agent.env());
  ASSERT_EQ(exit_code(listed), 0) << listed.err;
  std::string expected;
  for (const auto& key : kKeys) expected += public_key_of(key) + " " + key.name + "\n";
  EXPECT_EQ(listed.out, expected);

  const auto fingerprints = run({"/usr/bin/ssh-add", "-l"}, agent.env());
  ASSERT_EQ(exit_code(fingerprints), 0) << fingerprints.err;
  std::istringstream lines(fingerprints.out);
  std::string line;
  for (const auto& key : kKeys) {
    ASSERT_TRUE(std::getline(lines, line));
    const auto expected_fp = run({"/usr/bin/ssh-keygen", "-lf", agent.pub(key).string()});
    std::istringstream fields(expected_fp.out);
    std::string bits, fp;
    fields >> bits >> fp;
    // Only a prefix is compared because the line ends with the key type in parentheses.
    EXPECT_TRUE(line.starts_with(bits + " " + fp + " " + key.name + " (")) << line;
  }
}

// Signs the same data with every key through the agent, then verifies against an allowed_signers
// file naming that key. Each signature must produce exactly one vault-agent-used notice carrying
// the key's name and the client "ssh-keygen".
TEST(AgentPeer, SshKeygenSignsThroughTheAgentAndVerifies) {
  HarnessAgent agent;
  const auto data = agent.home.path() / "data.txt";
  std::ofstream(data) << "signed through the agent\n";
  for (const auto& key : kKeys) {
    SCOPED_TRACE(key.file);
    const auto signature = data.string() + ".sig";
    // Removing the old .sig makes each pass verify its own signature rather than the one the
    // previous key left behind.
    std::filesystem::remove(signature);
    const auto signed_ = run(
        {"/usr/bin/ssh-keygen", "-Y", "sign", "-n", "file", "-f", agent.pub(key).string(), data.string()}, agent.env());
    ASSERT_EQ(exit_code(signed_), 0) << signed_.err;
    const auto signers = agent.home.path() / "allowed_signers";
    // The principal "signer" and the namespace "file" must match the -I and -n given to verify.
    // The signed data is fed on stdin.
    std::ofstream(signers) << "signer " << public_key_of(key) << "\n";
    const auto verified = run(
        {"/usr/bin/ssh-keygen", "-Y", "verify", "-f", signers.string(), "-I", "signer", "-n", "file", "-s", signature},
        agent.env(), read_file(data));
    EXPECT_EQ(exit_code(verified), 0) << verified.out << verified.err;
    // read_line waits for the next harness line, which here must be the usage notice for this
    // signature.
    auto notice = agent.child->read_line();
    ASSERT_TRUE(notice);
    const Json event = Json::parse(*notice, nullptr, false);
    EXPECT_EQ(event["event"], "vault-agent-used");
    EXPECT_EQ(event["payload"]["name"], key.name);
    EXPECT_EQ(event["payload"]["client"], "ssh-keygen");
  }
}

// With confirm set, every key use first prints an approval line. With "refuse", signing fails and
// no usage notice follows within 300 ms. With "delay:50", signing succeeds, and the approval line
// comes before the notice.
TEST(AgentPeer, ApprovalLinesAndRefusal) {
  {
    HarnessAgent agent("refuse", true);
    const auto key = kKeys[0];
    const auto data = agent.home.path() / "data.txt";
    std::ofstream(data) << "x";
    const auto signed_ = run(
        {"/usr/bin/ssh-keygen", "-Y", "sign", "-n", "file", "-f", agent.pub(key).string(), data.string()}, agent.env());
    EXPECT_NE(exit_code(signed_), 0);
    auto line = agent.child->read_line();
    ASSERT_TRUE(line);
    // The exact text pins the member order: key first, then client.
    EXPECT_EQ(*line, R"({"approval":{"key":")" + key.name + R"(","client":"ssh-keygen"}})");
    EXPECT_FALSE(agent.child->read_line(300ms)) << "no notice after a refusal";
  }
  {
    HarnessAgent agent("delay:50", true);
    const auto data = agent.home.path() / "data.txt";
    std::ofstream(data) << "x";
    const auto signed_ =
        run({"/usr/bin/ssh-keygen", "-Y", "sign", "-n", "file", "-f", agent.pub(kKeys[1]).string(), data.string()},
            agent.env());
    EXPECT_EQ(exit_code(signed_), 0) << signed_.err;
    EXPECT_EQ(agent.child->read_line().value_or(""), R"({"approval":{"key":"p256","client":"ssh-keygen"}})");
    // The payload members come in the order client, id, name. The id is "id-1" because the key is
    // kKeys[1].
    EXPECT_EQ(agent.child->read_line().value_or(""),
              R"({"event":"vault-agent-used","payload":{"client":"ssh-keygen","id":"id-1","name":"p256"}})");
  }
}

// The second harness finds a listener already on the path and exits with status 1 and the fixed
// message, without removing the first harness's socket. Its input is left open so that it ends on
// its own rather than because its input closed.
TEST(AgentPeer, SecondHarnessOnTheSamePathStopsAndTheFirstServesOn) {
  HarnessAgent first;
  Child second(
      {harness_path(), "--socket", first.socket().string(), "--keys", (first.home.path() / "keys.json").string()});
  const auto outcome = second.finish(/*close_input=*/false);
  EXPECT_EQ(exit_code(outcome), 1);
  // The text is kAgentStartFailurePrefix followed by kAnotherAgentRunning, as write_start_failure
  // prints it.
  EXPECT_EQ(outcome.err, "SSH agent 無法啟動：已經有另一個Tarnwick在提供 SSH agent\n");
  EXPECT_EQ(exit_code(run({"/usr/bin/ssh-add", "-l"}, first.env())), 0);
}

// finish() closes the harness's input, so the harness exits 0 and stops serving. ssh-add then
// answers 2, its status for an agent it cannot reach.
TEST(AgentPeer, HarnessEndsWhenItsInputCloses) {
  HarnessAgent agent;
  EXPECT_EQ(exit_code(agent.child->finish()), 0);
  EXPECT_EQ(exit_code(run({"/usr/bin/ssh-add", "-l"}, agent.env())), 2) << "nobody serves the socket";
}

// Binding loopback port 0 lets the kernel pick a port, which is read back and released. Another
// process may take that port before sshd binds it, which is why the sshd start below retries.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A blocking loopback connect: it succeeds once sshd listens on `port`.
bool port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return open;
}

// Starts a private sshd as the current user that accepts every fixture key, then logs in once per
// key with ssh going through the harness. Each login must print the echo and produce a notice
// naming that key and the client "ssh".
TEST(AgentPeer, SshLogsIntoSshdWithEveryKeyType) {
  HarnessAgent agent;
  const auto dir = agent.home.path();
  // When run as root, sshd needs its privilege-separation directory.
  if (::geteuid() == 0) std::filesystem::create_directories("/run/sshd");
  // A fresh, unencrypted host key inside the temporary folder.
  ASSERT_EQ(exit_code(run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "host_key").string()})),
            0);
  {
    // The inner block closes the file, so authorized_keys is complete before sshd reads it.
    std::ofstream authorized(dir / "authorized_keys");
    for (const auto& key : kKeys) authorized << public_key_of(key) << "\n";
  }
  // sshd runs without privileges, so it can only log in the user who started it.
  const std::string user = ::getpwuid(::geteuid())->pw_name;

  std::optional<Child> sshd;
  int port = 0;
  // Up to five attempts, each on a new port with the config rewritten. An sshd that is not
  // listening within 60 s is dropped so the next attempt can begin.
  for (int attempt = 0; attempt < 5 && !sshd; ++attempt) {
    port = free_port();
    // StrictModes is off because the temporary folder's modes would fail sshd's checks. Only
    // public key authentication is enabled.
    std::ofstream(dir / "sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\n"
                                       << "HostKey " << (dir / "host_key").string() << "\n"
                                       << "PidFile " << (dir / "sshd.pid").string() << "\n"
                                       << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << "\n"
                                       << "StrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                       << "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                                       << "PubkeyAuthentication yes\nLogLevel ERROR\n";
    sshd.emplace(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", (dir / "sshd_config").string()});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline && !port_open(port)) std::this_thread::sleep_for(10ms);
    if (!port_open(port)) sshd.reset();
  }
  ASSERT_TRUE(sshd) << "sshd did not start";

  for (const auto& key : kKeys) {
    SCOPED_TRACE(key.file);
    // -F /dev/null ignores user config, and the empty SSH_AUTH_SOCK leaves IdentityAgent as the
    // only way to the harness. IdentitiesOnly with -i offers just this key, so each login proves
    // one key type. BatchMode forbids prompts, and host key checking is off because the host key
    // is new.
    const auto login = run({"/usr/bin/ssh",
                            "-F",
                            "/dev/null",
                            "-o",
                            "IdentityAgent=" + agent.socket().string(),
                            "-o",
                            "IdentitiesOnly=yes",
                            "-i",
                            agent.pub(key).string(),
                            "-o",
                            "BatchMode=yes",
                            "-o",
                            "StrictHostKeyChecking=no",
                            "-o",
                            "UserKnownHostsFile=/dev/null",
                            "-o",
                            "LogLevel=ERROR",
                            "-p",
                            std::to_string(port),
                            user + "@127.0.0.1",
                            "echo logged-in"},
                           {"HOME=" + dir.string(), "SSH_AUTH_SOCK="});
    EXPECT_EQ(exit_code(login), 0) << login.err;
    EXPECT_EQ(login.out, "logged-in\n");
    // One notice per login, from the client "ssh".
    auto notice = agent.child->read_line();
    ASSERT_TRUE(notice);
    const Json event = Json::parse(*notice, nullptr, false);
    EXPECT_EQ(event["payload"]["name"], key.name);
    EXPECT_EQ(event["payload"]["client"], "ssh");
  }
}

}  // namespace
}  // namespace tarnwick::agent
