// Sign requests through the socket: lookups, approvals off the workers, and the
// key store changing while a user decides.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <iterator>

#include "tests/support/agent_test_support.h"
#include "tests/support/eventually.h"
#include "agent/approval.h"

namespace tarnwick::agent {
namespace {

using namespace testing;

int thread_count() {
  return static_cast<int>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

class AgentSigning : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(agent.serving()); }

  void load(std::vector<keys::KeyInput> list) {
    for (const auto& result : set_agent_keys_blocking(*core, std::move(list))) {
      ASSERT_FALSE(result.error) << result.id << ": " << *result.error;
    }
  }
  Bytes blob_at(std::size_t index) {
    ReadGuard guard = core->keys.lock().read_blocking();
    return core->keys.keys(guard).at(index).blob();
  }
  // Waits until the agent's approvals report what `reached` asks for.
  bool approvals_reach(const std::function<bool(const ApprovalQueue&)>& reached) {
    return tarnwick::testing::eventually([&] { return reached(approval_queue(agent.runtime())); }, 30s);
  }
  bool queued_approvals_reach(std::size_t queued) {
    return approvals_reach([queued](const ApprovalQueue& now) { return now.queued == queued; });
  }
  // Every approval thread has ended, so the hooks will be asked no more.
  bool approval_threads_done() {
    return approvals_reach([](const ApprovalQueue& now) { return now.threads == 0; });
  }
  // A confirm key's client hangs up while it is asked, with a request for
  // another confirm key queued behind it.
  void hang_up_while_asked(bool prompt_taken_down) {
    load(inputs(fixture_key("openssh-ed25519", "a", "hung-up", true),
                fixture_key("openssh-ecdsa256", "b", "next", true)));
    hooks->close_gate();
    auto hanging_up = std::make_unique<AgentClient>(home.socket());
    ASSERT_TRUE(hanging_up->send_message(sign_request(blob_at(0), as_bytes("x"))));
    ASSERT_TRUE(hooks->wait_for_approvals(1));
    AgentClient next(home.socket());
    ASSERT_TRUE(next.send_message(sign_request(blob_at(1), as_bytes("y"))));
    ASSERT_TRUE(queued_approvals_reach(2)) << "the second request never joined the queue";

    hanging_up.reset();
    if (prompt_taken_down) {
      EXPECT_TRUE(hooks->wait_for_withdrawn(1)) << "the dialog of the client that hung up was not taken down";
    }
    ASSERT_TRUE(hooks->wait_for_approvals(2)) << "the request queued behind the hung-up one was not asked";
    EXPECT_EQ(hooks->approvals()[1].key, "next");
    hooks->open_gate();
    EXPECT_TRUE(is_signature(next.read_message()));
    ASSERT_TRUE(approval_threads_done()) << "an approval thread still runs";
    ASSERT_EQ(hooks->notices().size(), 1u) << "a use reported for the client that hung up";
    EXPECT_EQ(hooks->notices()[0].id, "b");
    EXPECT_TRUE(agent.serving());
  }
  static bool is_signature(const std::optional<Bytes>& reply) {
    return reply && !reply->empty() && (*reply)[0] == message_number(AgentMessage::kSignResponse);
  }

  TempDir home;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::shared_ptr<AgentCore> core = std::make_shared<AgentCore>(hooks);
  TestAgent agent{home.socket(), core};
};

TEST_F(AgentSigning, UnknownBlobFailsWithoutAskingAnyone) {
  load(inputs(fixture_key("openssh-ed25519", "e", "ed", true)));
  AgentClient client(home.socket());
  Bytes other = blob_at(0);
  other.back() ^= 1;
  EXPECT_EQ(client.request(sign_request(other, as_bytes("data"))), kFailure);
  EXPECT_EQ(client.request(sign_request({}, {})), kFailure);
  EXPECT_TRUE(hooks->approvals().empty());
  EXPECT_TRUE(hooks->notices().empty());
}

TEST_F(AgentSigning, KeyWithoutConfirmSignsWithoutApprovalAndNotifies) {
  load(inputs(fixture_key("openssh-ed25519", "id-1", "laptop key")));
  AgentClient client(home.socket());
  EXPECT_TRUE(is_signature(client.request(sign_request(blob_at(0), {}))));
  EXPECT_TRUE(hooks->approvals().empty());
  ASSERT_EQ(hooks->notices().size(), 1u);
  EXPECT_EQ(hooks->notices()[0].id, "id-1");
  EXPECT_EQ(hooks->notices()[0].name, "laptop key");
}

// Refused, thrown, and allowed approvals.
TEST_F(AgentSigning, ApprovalDecidesAndAFaultIsARefusal) {
  load(inputs(fixture_key("openssh-ed25519", "e", "ed", true)));
  AgentClient client(home.socket());
  hooks->decide = [](const std::string&) { return false; };
  EXPECT_EQ(client.request(sign_request(blob_at(0), as_bytes("x"))), kFailure);
  hooks->decide = [](const std::string&) -> bool { throw std::runtime_error("dialog failed"); };
  EXPECT_EQ(client.request(sign_request(blob_at(0), as_bytes("x"))), kFailure);
  EXPECT_TRUE(hooks->notices().empty());
  hooks->decide = [](const std::string&) { return true; };
  EXPECT_TRUE(is_signature(client.request(sign_request(blob_at(0), as_bytes("x")))));
  EXPECT_EQ(hooks->approvals().size(), 3u);
  EXPECT_EQ(hooks->notices().size(), 1u);
}

// The flags are optional in the request and matter only for RSA keys.
TEST_F(AgentSigning, FlagsAndAlgorithmNames) {
  load(inputs(fixture_key("openssh-ed25519", "e", "e"), fixture_key("openssh-ecdsa384", "p", "p"),
              fixture_key("openssh-rsa2048", "r", "r")));
  struct Case {
    std::size_t key;
    std::optional<std::uint32_t> flags;
    const char* algorithm;  // null: refused
  } cases[] = {
      {0, std::nullopt, "ssh-ed25519"},
      {0, 4, "ssh-ed25519"},
      {1, std::nullopt, "ecdsa-sha2-nistp384"},
      {1, 2, "ecdsa-sha2-nistp384"},
      {2, std::nullopt, nullptr},
      {2, 0, nullptr},
      {2, 1, nullptr},
      {2, 2, "rsa-sha2-256"},
      {2, 4, "rsa-sha2-512"},
      {2, 6, "rsa-sha2-512"},
  };
  AgentClient client(home.socket());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.key) + " flags " + (c.flags ? std::to_string(*c.flags) : "absent"));
    auto reply = client.request(sign_request(blob_at(c.key), as_bytes("data"), c.flags));
    ASSERT_TRUE(reply);
    if (!c.algorithm) {
      EXPECT_EQ(*reply, kFailure);
      continue;
    }
    WireReader reader(*reply);
    ASSERT_EQ(reader.u8(), std::optional<std::uint8_t>(message_number(AgentMessage::kSignResponse)));
    auto blob = reader.string();
    ASSERT_TRUE(blob && reader.at_end());
    EXPECT_EQ(WireReader(*blob).text(), std::optional<std::string_view>(c.algorithm));
  }
  // Up to three stray bytes after the data are no flags.
  Bytes short_tail = sign_request(blob_at(0), as_bytes("data"), std::nullopt);
  short_tail.insert(short_tail.end(), {0, 0, 4});
  EXPECT_EQ(client.request(short_tail)->at(0), 14);
  Bytes rsa_tail = sign_request(blob_at(2), as_bytes("data"), std::nullopt);
  rsa_tail.insert(rsa_tail.end(), {0, 0, 4});
  EXPECT_EQ(client.request(rsa_tail), kFailure);
}

// One private key loaded twice: the first entry's name and confirm flag rule.
TEST_F(AgentSigning, FirstKeyWithTheBlobIsUsed) {
  load(inputs(fixture_key("openssh-ed25519", "first-id", "first", false),
              fixture_key("openssh-ed25519", "second-id", "second", true)));
  AgentClient client(home.socket());
  EXPECT_TRUE(is_signature(client.request(sign_request(blob_at(1), as_bytes("x")))));
  EXPECT_TRUE(hooks->approvals().empty());
  EXPECT_EQ(hooks->notices().at(0).name, "first");

  load(inputs(fixture_key("openssh-ed25519", "first-id", "first", true),
              fixture_key("openssh-ed25519", "second-id", "second", false)));
  EXPECT_TRUE(is_signature(client.request(sign_request(blob_at(1), as_bytes("x")))));
  ASSERT_EQ(hooks->approvals().size(), 1u);
  EXPECT_EQ(hooks->approvals()[0].key, "first");
}

// While a user decides, loading and clearing go through, other clients are
// served, and the pending signature is refused once its key has gone.
TEST_F(AgentSigning, StoreChangesWhileAnApprovalIsPending) {
  load(inputs(fixture_key("openssh-ed25519", "e", "ed", true), fixture_key("openssh-ecdsa256", "p", "p256")));
  const Bytes blob = blob_at(0);
  hooks->close_gate();
  AgentClient waiting(home.socket());
  ASSERT_TRUE(waiting.send_message(sign_request(blob, as_bytes("x"))));
  ASSERT_TRUE(hooks->wait_for_approvals(1));

  AgentClient other(home.socket());
  auto identities = other.request(kIdentitiesRequest);
  ASSERT_TRUE(identities && parse_identities(*identities));
  EXPECT_EQ(parse_identities(*identities)->size(), 2u);
  EXPECT_TRUE(is_signature(other.request(sign_request(blob_at(1), as_bytes("y")))));

  auto loaded = std::async(std::launch::async, [&] {
    return set_agent_keys_blocking(*core, inputs(fixture_key("openssh-ecdsa256", "p", "p256")));
  });
  ASSERT_EQ(loaded.wait_for(10s), std::future_status::ready) << "a load must not wait for the user";
  auto cleared = std::async(std::launch::async, [&] { clear_agent_keys_blocking(*core); });
  ASSERT_EQ(cleared.wait_for(10s), std::future_status::ready) << "a clear must not wait for the user";

  hooks->open_gate();  // the user allows, too late
  EXPECT_EQ(waiting.read_message(), kFailure);
  EXPECT_EQ(hooks->notices().size(), 1u) << "only the other client's signature was reported";
}

// Removing a key refuses at once every approval waiting for it: the one
// being asked is taken down, those queued behind it are never asked, and the
// next request for a key still loaded is asked. A clear does the same for
// the rest.
TEST_F(AgentSigning, ApprovalsEndWithTheirKey) {
  load(inputs(fixture_key("openssh-ed25519", "a", "leaving", true),
              fixture_key("openssh-ecdsa256", "b", "staying", true)));
  const Bytes leaving = blob_at(0), staying = blob_at(1);
  hooks->close_gate();
  AgentClient asked(home.socket()), queued(home.socket()), next(home.socket());
  ASSERT_TRUE(asked.send_message(sign_request(leaving, as_bytes("x"))));
  ASSERT_TRUE(hooks->wait_for_approvals(1));
  ASSERT_TRUE(queued.send_message(sign_request(leaving, as_bytes("x"))));
  ASSERT_TRUE(next.send_message(sign_request(staying, as_bytes("x"))));
  ASSERT_TRUE(queued_approvals_reach(3)) << "the two later requests never joined the queue";

  load(inputs(fixture_key("openssh-ecdsa256", "b", "staying", true)));
  EXPECT_EQ(asked.read_message(), kFailure) << "refused while the prompt was still open";
  EXPECT_EQ(queued.read_message(), kFailure);
  EXPECT_TRUE(hooks->wait_for_withdrawn(1)) << "the open prompt was not taken down";
  ASSERT_TRUE(hooks->wait_for_approvals(2));
  EXPECT_EQ(hooks->approvals()[1].key, "staying");
  hooks->open_gate();
  EXPECT_TRUE(is_signature(next.read_message()));

  hooks->close_gate();
  ASSERT_TRUE(asked.send_message(sign_request(staying, as_bytes("y"))));
  ASSERT_TRUE(hooks->wait_for_approvals(3));
  ASSERT_TRUE(queued.send_message(sign_request(staying, as_bytes("y"))));
  ASSERT_TRUE(queued_approvals_reach(2)) << "the second request for the key never joined the queue";
  clear_agent_keys_blocking(*core);
  EXPECT_EQ(asked.read_message(), kFailure);
  EXPECT_EQ(queued.read_message(), kFailure);
  EXPECT_TRUE(hooks->wait_for_withdrawn(2));
  hooks->open_gate();
  ASSERT_TRUE(approval_threads_done()) << "an approval thread still runs after the clear";
  std::vector<std::string> asked_about;
  for (const auto& approval : hooks->approvals()) asked_about.push_back(approval.key);
  EXPECT_EQ(asked_about, (std::vector<std::string>{"leaving", "staying", "staying"}));
  EXPECT_EQ(hooks->notices().size(), 1u);
}

// A key reloaded unchanged (same id, same blob) is still found after approval;
// the same blob under a new id is not.
TEST_F(AgentSigning, SecondLookupMatchesBlobAndId) {
  for (const char* new_id : {"e", "renamed"}) {
    SCOPED_TRACE(new_id);
    load(inputs(fixture_key("openssh-ed25519", "e", "ed", true)));
    hooks->close_gate();
    AgentClient client(home.socket());
    const std::size_t asked = hooks->approvals().size();
    ASSERT_TRUE(client.send_message(sign_request(blob_at(0), as_bytes("x"))));
    ASSERT_TRUE(hooks->wait_for_approvals(asked + 1));
    load(inputs(fixture_key("openssh-ed25519", new_id, "ed", true)));
    hooks->open_gate();
    auto reply = client.read_message();
    if (std::string(new_id) == "e") {
      EXPECT_TRUE(is_signature(reply));
    } else {
      EXPECT_EQ(reply, kFailure);
    }
  }
}

// A client that hangs up while it is asked withdraws its approval: nothing is
// signed or reported for it, and the next request in the queue is asked. The
// dialog is taken down at once; hooks that cannot take their prompt down
// (the system's own prompt) are overruled: their late allow signs nothing.
TEST_F(AgentSigning, AClientThatHangsUpWithdrawsItsApproval) {
  hang_up_while_asked(/*prompt_taken_down=*/true);
}

TEST_F(AgentSigning, AClientThatHangsUpGetsNothingFromAPromptThatStays) {
  hooks->ignore_withdrawal();
  hang_up_while_asked(/*prompt_taken_down=*/false);
}

// Approvals take turns without blocking the workers: more pending approvals
// than workers, only one asked at a time, and a client is still served.
TEST_F(AgentSigning, PendingApprovalsAreAskedOneAtATimeWhileOtherClientsAreServed) {
  load(inputs(fixture_key("openssh-ed25519", "e", "ed", true)));
  hooks->close_gate();
  std::vector<std::unique_ptr<AgentClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<AgentClient>(home.socket()));
    ASSERT_TRUE(clients.back()->send_message(sign_request(blob_at(0), as_bytes("x"))));
  }
  ASSERT_TRUE(hooks->wait_for_approvals(1));
  AgentClient free_client(home.socket());
  EXPECT_TRUE(free_client.request(kIdentitiesRequest));
  EXPECT_EQ(hooks->approvals().size(), 1u) << "the others wait for their turn";
  hooks->open_gate();
  for (auto& client : clients) EXPECT_TRUE(is_signature(client->read_message()));
  EXPECT_EQ(hooks->approvals().size(), 5u);
  EXPECT_EQ(hooks->notices().size(), 5u);
  EXPECT_EQ(hooks->most_at_once(), 1);
}

// Collects the replies that arrive on the `waiting` clients until `enough`
// have come or none came for `quiet`; those answered leave `waiting`.
std::vector<Bytes> replies_until_quiet(std::vector<AgentClient*>& waiting, std::chrono::milliseconds quiet,
                                       std::size_t enough = SIZE_MAX) {
  std::vector<Bytes> replies;
  while (!waiting.empty() && replies.size() < enough) {
    std::vector<pollfd> fds;
    for (auto* client : waiting) fds.push_back({client->fd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), static_cast<int>(quiet.count())) <= 0) break;
    std::vector<AgentClient*> still_waiting;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) {
        still_waiting.push_back(waiting[i]);
      } else {
        replies.push_back(waiting[i]->read_message().value_or(Bytes{}));
      }
    }
    waiting = std::move(still_waiting);
  }
  return replies;
}

// 40 clients at once: 32 wait their turn, each on one thread, the rest are
// refused at once without anyone being asked; then the 32 are asked in turn.
TEST_F(AgentSigning, ApprovalsBeyondTheBoundAreRefusedAtOnceAndThreadsStayBounded) {
  load(inputs(fixture_key("openssh-ed25519", "e", "ed", true)));
  const Bytes blob = blob_at(0);
  hooks->close_gate();
  const int threads_before = thread_count();
  std::vector<std::unique_ptr<AgentClient>> clients;
  std::vector<AgentClient*> waiting;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(std::make_unique<AgentClient>(home.socket()));
    waiting.push_back(clients.back().get());
    ASSERT_TRUE(clients.back()->send_message(sign_request(blob, as_bytes("x"))));
  }
  // Under a slow build the agent may take seconds to read all forty. Once
  // the queue is full every request is either queued or refused, so any
  // further reply is already there to be read.
  auto refused = replies_until_quiet(waiting, 30s, 40 - kMaxPendingApprovals);
  ASSERT_TRUE(queued_approvals_reach(kMaxPendingApprovals)) << "the queue never filled";
  const auto more = replies_until_quiet(waiting, 0ms);
  refused.insert(refused.end(), more.begin(), more.end());
  EXPECT_EQ(refused, std::vector<Bytes>(40 - kMaxPendingApprovals, kFailure));
  EXPECT_LE(thread_count(), threads_before + static_cast<int>(kMaxPendingApprovals));
  EXPECT_EQ(hooks->approvals().size(), 1u);

  hooks->open_gate();
  const auto answered = replies_until_quiet(waiting, 30s);
  EXPECT_TRUE(waiting.empty());
  EXPECT_EQ(answered.size(), kMaxPendingApprovals);
  for (const auto& reply : answered) EXPECT_TRUE(is_signature(reply));
  EXPECT_EQ(hooks->approvals().size(), kMaxPendingApprovals);
  EXPECT_EQ(hooks->most_at_once(), 1);

  // The queue is free again.
  AgentClient later(home.socket());
  EXPECT_TRUE(is_signature(later.request(sign_request(blob, as_bytes("x")))));
}

// A client that hung up while waiting for its turn is refused without being
// asked; one that only shut its sending side still waits for the reply.
TEST_F(AgentSigning, ClientGoneBeforeItsTurnIsNotAsked) {
  load(inputs(fixture_key("openssh-ed25519", "a", "first", true), fixture_key("openssh-ecdsa256", "b", "gone", true),
              fixture_key("openssh-ecdsa384", "c", "half-closed", true)));
  hooks->close_gate();
  AgentClient first(home.socket());
  ASSERT_TRUE(first.send_message(sign_request(blob_at(0), as_bytes("x"))));
  ASSERT_TRUE(hooks->wait_for_approvals(1));
  {
    AgentClient gone(home.socket());
    ASSERT_TRUE(gone.send_message(sign_request(blob_at(1), as_bytes("x"))));
    ASSERT_TRUE(queued_approvals_reach(2)) << "the request never joined the queue";
  }
  ASSERT_TRUE(queued_approvals_reach(1)) << "the request of the client that hung up stayed in the queue";
  AgentClient half_closed(home.socket());
  ASSERT_TRUE(half_closed.send_message(sign_request(blob_at(2), as_bytes("x"))));
  ASSERT_EQ(::shutdown(half_closed.fd(), SHUT_WR), 0);
  ASSERT_TRUE(queued_approvals_reach(2)) << "the request of the half-closed client never joined the queue";

  hooks->open_gate();
  EXPECT_TRUE(is_signature(first.read_message()));
  EXPECT_TRUE(is_signature(half_closed.read_message()));
  std::vector<std::string> asked;
  for (const auto& approval : hooks->approvals()) asked.push_back(approval.key);
  EXPECT_EQ(asked, (std::vector<std::string>{"first", "half-closed"}));
  EXPECT_EQ(hooks->notices().size(), 2u);
}

TEST_F(AgentSigning, WaitsForTheReadLockWhileAWriterHoldsIt) {
  load(inputs(fixture_key("openssh-ed25519", "e", "ed")));
  const Bytes blob = blob_at(0);
  WriteGuard writer = core->keys.lock().write_blocking();
  AgentClient client(home.socket());
  ASSERT_TRUE(client.send_message(sign_request(blob, as_bytes("x"))));
  ASSERT_TRUE(tarnwick::testing::eventually([&] { return core->keys.lock().snapshot().waiting == 1; }, 30s))
      << "the sign request never queued for the read lock";
  EXPECT_TRUE(hooks->notices().empty());
  writer.reset();
  EXPECT_TRUE(is_signature(client.read_message()));
}

}  // namespace
}  // namespace tarnwick::agent
