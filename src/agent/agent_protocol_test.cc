// The agent protocol over a real socket, against an in-process server.

#include <gtest/gtest.h>

#include "agent/agent_connection.h"
#include "tests/support/agent_test_support.h"

namespace tarnwick::agent {
namespace {

using namespace testing;

// Each test gets a fresh temporary HOME, recording hooks, a core whose key store starts empty, and
// an in-process agent on the HOME socket. `agent` is declared last, so it is built after the core
// it serves and destroyed first. SetUp fails the test if the agent is not serving.
class AgentProtocol : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(agent.serving()); }

  // Loads `list` through set_agent_keys_blocking. The first result carrying an error stops the
  // test and shows that result's id.
  void load(std::vector<keys::KeyInput> list) {
    for (const auto& result : set_agent_keys_blocking(*core, std::move(list))) {
      ASSERT_FALSE(result.error) << result.id << ": " << *result.error;
    }
  }

  TempDir home;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::shared_ptr<AgentCore> core = std::make_shared<AgentCore>(hooks);
  TestAgent agent{home.socket(), core};
};

TEST_F(AgentProtocol, EmptyStoreAnswersIdentitiesWithCountZero) {
  AgentClient client(home.socket());
  // A one-byte frame holding type 11, the identities request, which an empty store answers with
  // kNoIdentities.
  ASSERT_TRUE(client.send_raw(Bytes{0, 0, 0, 1, 11}));
  EXPECT_EQ(client.read_message(), kNoIdentities);
}

// Frame lengths at and beyond the bound, and the empty frame.
TEST_F(AgentProtocol, FrameLengthBound) {
  // A length of 0, one past kMaxAgentMessage, or the largest u32 makes the agent close the
  // connection without a reply. Exactly kMaxAgentMessage is read in full and answered.
  struct Case {
    std::uint32_t length;
    bool answered;
  } cases[] = {{0, false}, {kMaxAgentMessage + 1, false}, {0xFFFFFFFF, false}, {kMaxAgentMessage, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    AgentClient client(home.socket());
    Bytes header;
    WireWriter(header).u32(c.length);
    ASSERT_TRUE(client.send_raw(header));
    if (!c.answered) {
      EXPECT_TRUE(client.closed_by_agent());
      continue;
    }
    // The body fills the whole bound: type 11, then zeros that the identities request ignores.
    Bytes body(c.length, 0);
    body[0] = 11;  // identities, with trailing bytes up to the bound
    ASSERT_TRUE(client.send_raw(body));
    EXPECT_EQ(client.read_message(), kNoIdentities);
  }
}

// Four framed messages go out in one write. The answers must come back one per frame, in order:
// one identity, failure for type 17, the same identities again despite trailing bytes, and failure
// for type 99.
TEST_F(AgentProtocol, BackToBackRequestsAreAnsweredInOrder) {
  load(inputs(fixture_key("openssh-ed25519", "a", "first")));
  AgentClient client(home.socket());
  Bytes burst;
  for (const Bytes& message :
       {kIdentitiesRequest, Bytes{17}, agent_message(AgentMessage::kRequestIdentities, Bytes{1, 2, 3}), Bytes{99}}) {
    const Bytes framed = AgentClient::frame(message);
    burst.insert(burst.end(), framed.begin(), framed.end());
  }
  ASSERT_TRUE(client.send_raw(burst));
  auto first = client.read_message();
  ASSERT_TRUE(first);
  ASSERT_TRUE(parse_identities(*first));
  EXPECT_EQ(parse_identities(*first)->size(), 1u);
  EXPECT_EQ(client.read_message(), kFailure);
  EXPECT_EQ(client.read_message(), first) << "trailing bytes after the type are ignored";
  EXPECT_EQ(client.read_message(), kFailure);
}

// OpenSSH's ssh sends session-bind@openssh.com (an extension request, 27)
// first and ignores the failure; the connection must stay usable.
TEST_F(AgentProtocol, UnservedTypesGetFailureAndTheConnectionGoesOn) {
  load(inputs(fixture_key("openssh-ed25519", "a", "first")));
  AgentClient client(home.socket());
  // Type 27 followed by the extension name as a string and a 64-byte blob.
  Bytes session_bind{27};
  WireWriter(session_bind).string(std::string_view("session-bind@openssh.com"));
  WireWriter(session_bind).string(Bytes(64, 7));
  // Every unserved type gets kFailure, including types the agent only ever sends. The identities
  // request afterwards proves the connection survived all of them.
  for (const Bytes& message : {session_bind, Bytes{17}, Bytes{1}, agent_message(AgentMessage::kIdentitiesAnswer),
                               agent_message(AgentMessage::kSignResponse), Bytes{255}}) {
    EXPECT_EQ(client.request(message), kFailure) << int(message[0]);
  }
  auto identities = client.request(kIdentitiesRequest);
  ASSERT_TRUE(identities && parse_identities(*identities));
  EXPECT_EQ(parse_identities(*identities)->at(0).second, "first");
}

// Identities come back in load order, each with its name as the comment. Their blobs must equal
// the stored keys' blob().
TEST_F(AgentProtocol, ListsEveryKeyInLoadOrderWithItsNameAsComment) {
  load(inputs(fixture_key("openssh-rsa2048", "r", "rsa key", true), fixture_key("openssh-ed25519", "e", "名字 ed25519"),
              fixture_key("openssh-ecdsa256", "p", "p256", true)));
  AgentClient client(home.socket());
  auto answer = client.request(kIdentitiesRequest);
  ASSERT_TRUE(answer);
  auto entries = parse_identities(*answer);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].second, "rsa key");
  EXPECT_EQ((*entries)[1].second, "名字 ed25519");
  EXPECT_EQ((*entries)[2].second, "p256");
  // A read guard holds the store still while the blobs are compared.
  ReadGuard guard = core->keys.lock().read_blocking();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*entries)[i].first, core->keys.keys(guard)[i].blob());
}

TEST_F(AgentProtocol, FailedSignLeavesTheConnectionUsable) {
  load(inputs(fixture_key("openssh-ed25519", "e", "ed")));
  AgentClient client(home.socket());
  // A well-formed blob matching no key gets kFailure, and so does a truncated sign body. A real
  // key's request still succeeds afterwards with type 14. No approval was asked for this key.
  const Bytes unknown_blob{0, 0, 0, 3, 'a', 'b', 'c'};
  EXPECT_EQ(client.request(sign_request(unknown_blob, as_bytes("data"))), kFailure);
  EXPECT_EQ(client.request(agent_message(AgentMessage::kSignRequest, Bytes{0, 0})), kFailure) << "malformed body";
  auto identities = parse_identities(*client.request(kIdentitiesRequest));
  ASSERT_TRUE(identities);
  auto signature = client.request(sign_request(identities->at(0).first, as_bytes("data")));
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->at(0), 14);
  EXPECT_TRUE(hooks->approvals().empty());
}

// A client that leaves mid-frame, or before reading its reply, ends only its
// own connection; the write to it must not raise SIGPIPE in this process.
TEST_F(AgentProtocol, ClientsLeavingEarlyAffectNobodyElse) {
  // `steady` stays open through all the misbehaving clients and must still be answered afterwards.
  AgentClient steady(home.socket());
  ASSERT_TRUE(steady.request(kIdentitiesRequest));
  {
    // Leaves after half a length header.
    AgentClient half_header(home.socket());
    ASSERT_TRUE(half_header.send_raw(Bytes{0, 0}));
  }
  {
    // Announces 9 body bytes but sends 2, then leaves.
    AgentClient half_body(home.socket());
    ASSERT_TRUE(half_body.send_raw(Bytes{0, 0, 0, 9, 11, 1}));
  }
  // Twenty clients each send 50 requests and close without reading, so the agent's replies hit
  // closed sockets. A SIGPIPE there would end the whole test process.
  for (int i = 0; i < 20; ++i) {
    AgentClient gone(home.socket());
    Bytes many;
    for (int k = 0; k < 50; ++k) {
      const Bytes framed = AgentClient::frame(kIdentitiesRequest);
      many.insert(many.end(), framed.begin(), framed.end());
    }
    ASSERT_TRUE(gone.send_raw(many));
  }
  EXPECT_EQ(steady.request(kIdentitiesRequest), kNoIdentities);
  AgentClient later(home.socket());
  EXPECT_EQ(later.request(kIdentitiesRequest), kNoIdentities);
  EXPECT_TRUE(agent.serving());
}

}  // namespace
}  // namespace tarnwick::agent
