#include "agent/key_store.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "agent/agent_test_support.h"

namespace tarnwick::agent {
namespace {

using namespace testing;

class KeyStoreTest : public ::testing::Test {
 protected:
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& summary : list_agent_keys_blocking(*core)) ids.push_back(summary.id);
    return ids;
  }
  std::shared_ptr<AgentCore> core = std::make_shared<AgentCore>(std::make_shared<RecordingHooks>());
};

TEST_F(KeyStoreTest, RefusedInputsAreReportedAndLeftOut) {
  auto results = set_agent_keys_blocking(
      *core, inputs(fixture_key("openssh-ed25519", "a", "A"), key_input("b", "B", "not a key"),
                    fixture_key("openssh-ecdsa384", "c", "C")));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].id, "a");
  EXPECT_TRUE(results[0].fingerprint && results[0].public_key);
  EXPECT_FALSE(results[0].error);
  EXPECT_EQ(results[1].id, "b");
  EXPECT_FALSE(results[1].fingerprint || results[1].public_key);
  EXPECT_TRUE(results[1].error);
  EXPECT_EQ(results[2].id, "c");

  auto summaries = list_agent_keys_blocking(*core);
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].id, "a");
  EXPECT_EQ(summaries[0].name, "A");
  EXPECT_EQ(summaries[0].fingerprint, *results[0].fingerprint);
  EXPECT_EQ(summaries[1].name, "C");
}

TEST_F(KeyStoreTest, EachLoadReplacesTheWholeList) {
  set_agent_keys_blocking(*core, inputs(fixture_key("openssh-ed25519", "a", "A")));
  set_agent_keys_blocking(*core, inputs(key_input("x", "X", "junk")));
  EXPECT_TRUE(listed_ids().empty()) << "a load where every key is refused empties the store";

  set_agent_keys_blocking(*core, inputs(fixture_key("openssh-ed25519", "a", "A")));
  EXPECT_TRUE(set_agent_keys_blocking(*core, {}).empty());
  EXPECT_TRUE(listed_ids().empty());

  // Same id and same key twice: both kept, in order.
  auto results = set_agent_keys_blocking(
      *core, inputs(fixture_key("openssh-ed25519", "dup", "one"), fixture_key("openssh-ed25519", "dup", "two"),
                    fixture_key("openssh-ecdsa256", "p", "p")));
  EXPECT_EQ(results.size(), 3u);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"dup", "dup", "p"}));
  set_agent_keys_blocking(
      *core, inputs(fixture_key("openssh-ed25519", "dup", "one"), fixture_key("openssh-ed25519", "dup", "two"),
                    fixture_key("openssh-ecdsa256", "p", "p")));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"dup", "dup", "p"}));

  clear_agent_keys_blocking(*core);
  EXPECT_TRUE(listed_ids().empty());
  clear_agent_keys_blocking(*core);
  EXPECT_TRUE(listed_ids().empty());
}

TEST_F(KeyStoreTest, AsyncFormsRunOnARuntime) {
  asio::io_context runtime;
  auto loaded = asio::co_spawn(runtime, set_agent_keys(core, inputs(fixture_key("openssh-ed25519", "a", "A"))),
                               asio::use_future);
  auto listed = asio::co_spawn(runtime, list_agent_keys(core), asio::use_future);
  runtime.run();
  EXPECT_EQ(loaded.get().size(), 1u);
  EXPECT_EQ(listed.get().size(), 1u);
  runtime.restart();
  auto cleared = asio::co_spawn(runtime, clear_agent_keys(core), asio::use_future);
  runtime.run();
  cleared.get();
  EXPECT_TRUE(listed_ids().empty());
}

// The window-close count never waits: it gives up while a writer holds or
// waits for the lock.
TEST_F(KeyStoreTest, TryCountGivesUpWhileAWriterHoldsOrWaits) {
  set_agent_keys_blocking(*core, inputs(fixture_key("openssh-ed25519", "a", "A")));
  EXPECT_EQ(try_count_agent_keys(*core), 1u);
  ReadGuard reader = core->keys.lock().read_blocking();
  EXPECT_EQ(try_count_agent_keys(*core), 1u);
  auto clearing = std::async(std::launch::async, [&] { clear_agent_keys_blocking(*core); });
  while (core->keys.lock().snapshot().waiting == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(try_count_agent_keys(*core), std::nullopt);
  reader.reset();
  clearing.get();
  EXPECT_EQ(try_count_agent_keys(*core), 0u);
}

}  // namespace
}  // namespace tarnwick::agent
