#include "agent/key_store.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <optional>
#include <string_view>

#include "tests/support/agent_test_support.h"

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
  auto results =
      set_agent_keys_blocking(*core, inputs(fixture_key("openssh-ed25519", "a", "A"), key_input("b", "B", "not a key"),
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
  auto loaded =
      asio::co_spawn(runtime, set_agent_keys(core, inputs(fixture_key("openssh-ed25519", "a", "A"))), asio::use_future);
  // A listing while the keys are still being parsed sees the store as it is.
  auto listed_while_parsing = asio::co_spawn(runtime, list_agent_keys(core), asio::use_future);
  runtime.run();
  EXPECT_EQ(loaded.get().size(), 1u);
  EXPECT_EQ(listed_while_parsing.get().size(), 0u);
  runtime.restart();
  auto listed = asio::co_spawn(runtime, list_agent_keys(core), asio::use_future);
  runtime.run();
  EXPECT_EQ(listed.get().size(), 1u);
  runtime.restart();
  auto cleared = asio::co_spawn(runtime, clear_agent_keys(core), asio::use_future);
  runtime.run();
  cleared.get();
  EXPECT_TRUE(listed_ids().empty());
}

// Loads parsed on the workers, to be installed in an order the test picks: the
// order in which the program's main loop would hear of them.
class PendingLoads {
 public:
  explicit PendingLoads(KeyStore& store) : store_(store) {}

  std::size_t start(std::vector<keys::KeyInput> list) {
    std::promise<ParsedKeys> promise;
    loads_.push_back(promise.get_future());
    parse_agent_keys(store_, std::move(list), [promise = std::move(promise)](ParsedKeys parsed) mutable {
      promise.set_value(std::move(parsed));
    });
    return loads_.size() - 1;
  }
  bool parsed(std::size_t load) const { return loads_[load].wait_for(0s) == std::future_status::ready; }
  std::vector<KeyLoadResult> install(std::size_t load) {
    return install_agent_keys_blocking(store_, loads_[load].get());
  }
  // Never installed, as when the main loop that should install it is gone.
  void drop(std::size_t load) { (void)loads_[load].get(); }

 private:
  KeyStore& store_;
  std::vector<std::future<ParsedKeys>> loads_;
};

// Writers take effect in the order they were called, whichever load's keys
// arrive first: a load overtaken by a later load or a clear installs nothing,
// and still answers its results. A reader that asks while writes are under
// way (a status asked right after a load) is answered once the store holds
// every write called before it, or the write that overtook it; never with the
// store from before them.
TEST_F(KeyStoreTest, WritersTakeEffectInTheOrderCalledAndReadersWaitForThem) {
  enum class Step { kLoadA, kLoadB, kClear, kAsk, kInstallA, kInstallB, kDropA };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> listed;
    std::size_t answered_after = 0;  // the step after which an asking reader has its answer
    std::vector<std::string> seen;   // what it saw
  };
  using enum Step;
  const Case cases[] = {
      {"second load arrives first", {kLoadA, kLoadB, kInstallB, kInstallA}, {"b"}},
      {"first load arrives first", {kLoadA, kLoadB, kInstallA, kInstallB}, {"b"}},
      {"clear while loading", {kLoadA, kClear, kInstallA}, {}},
      {"clear before loading", {kClear, kLoadA, kInstallA}, {"a1", "a2"}},
      {"clear between two loads", {kLoadA, kClear, kLoadB, kInstallA, kInstallB}, {"b"}},
      {"load after the clear, first load last", {kLoadA, kClear, kLoadB, kInstallB, kInstallA}, {"b"}},
      {"asked with nothing under way", {kAsk}, {"before"}, 0, {"before"}},
      {"asked after a load", {kLoadA, kAsk, kInstallA}, {"a1", "a2"}, 2, {"a1", "a2"}},
      {"asked before a load", {kAsk, kLoadA, kInstallA}, {"a1", "a2"}, 0, {"before"}},
      {"the overtaken load waits for the one that overtook it",
       {kLoadA, kAsk, kLoadB, kInstallA, kInstallB},
       {"b"},
       4,
       {"b"}},
      {"the overtaking load ends first", {kLoadA, kAsk, kLoadB, kInstallB, kInstallA}, {"b"}, 3, {"b"}},
      {"a clear overtakes the load", {kLoadA, kAsk, kClear, kInstallA}, {}, 2, {}},
      {"a load that never installs", {kLoadA, kAsk, kDropA}, {"before"}, 2, {"before"}},
      {"asked after a clear and a load", {kClear, kLoadA, kAsk, kInstallA}, {"a1", "a2"}, 3, {"a1", "a2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_agent_keys_blocking(*core);
    set_agent_keys_blocking(*core, inputs(fixture_key("openssh-ecdsa384", "before", "before")));
    PendingLoads loads(core->keys);
    std::size_t a = 0, b = 0;
    const bool asks = std::ranges::find(c.steps, kAsk) != c.steps.end();
    std::optional<std::vector<std::string>> seen;  // what the reader saw, once answered
    for (std::size_t index = 0; index < c.steps.size(); ++index) {
      switch (c.steps[index]) {
        case kLoadA:
          a = loads.start(inputs(fixture_key("openssh-ed25519", "a1", "A"), key_input("bad", "X", "junk"),
                                 fixture_key("openssh-ecdsa256", "a2", "A")));
          break;
        case kLoadB:
          b = loads.start(inputs(fixture_key("openssh-ecdsa256", "b", "B")));
          break;
        case kClear:
          clear_agent_keys_blocking(*core);
          break;
        case kAsk:
          core->keys.when_up_to_date([&] { seen = listed_ids(); });
          break;
        case kDropA:
          loads.drop(a);
          break;
        case kInstallA: {
          // Installed or not, the load answers every input's result.
          const auto results = loads.install(a);
          ASSERT_EQ(results.size(), 3u);
          EXPECT_TRUE(results[0].fingerprint && results[0].public_key);
          EXPECT_EQ(results[1].id, "bad");
          EXPECT_TRUE(results[1].error);
          EXPECT_EQ(results[2].id, "a2");
          EXPECT_TRUE(results[2].fingerprint);
          break;
        }
        case kInstallB:
          EXPECT_TRUE(loads.install(b).at(0).fingerprint);
          break;
      }
      if (asks) {
        EXPECT_EQ(seen.has_value(), index >= c.answered_after) << "after step " << index;
      }
    }
    EXPECT_EQ(listed_ids(), c.listed);
    if (asks) {
      EXPECT_EQ(seen.value_or(std::vector<std::string>{"never answered"}), c.seen);
    }
  }
}

// The lock of the screen clears the store while a slow key is still being
// parsed: the store stays empty when the key arrives.
TEST_F(KeyStoreTest, AClearWhileASlowKeyParsesLeavesTheStoreEmpty) {
  PendingLoads loads(core->keys);
  auto slow = fixture_key("openssh-ed25519-enc-default-rounds", "slow", "slow");
  slow.passphrase = SecretBuffer(std::string_view("correct horse"));
  const std::size_t load = loads.start(inputs(std::move(slow)));
  clear_agent_keys_blocking(*core);
  EXPECT_FALSE(loads.parsed(load)) << "the key was parsed before the clear; the case shows nothing";
  const auto results = loads.install(load);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].fingerprint) << results[0].error.value_or("");
  EXPECT_TRUE(listed_ids().empty());
}

// Keys are parsed several at once; the results and the store keep the input
// order whatever order the workers finish in.
TEST_F(KeyStoreTest, ParallelParsingKeepsTheInputOrder) {
  std::vector<keys::KeyInput> list;
  std::vector<std::string> loaded;
  const char* files[] = {"openssh-ed25519-enc-aes256-ctr",        "openssh-ecdsa256", "openssh-rsa2048",
                         "openssh-ed25519-enc-chacha20-poly1305", "openssh-ecdsa384", "openssh-ed25519"};
  for (int round = 0; round < 3; ++round) {
    for (const char* file : files) {
      const std::string id = std::string(file) + "#" + std::to_string(round);
      auto input = fixture_key(file, id, id);
      if (std::string_view(file).find("-enc") != std::string_view::npos) {
        input.passphrase = SecretBuffer(std::string_view("correct horse"));
      }
      list.push_back(std::move(input));
      loaded.push_back(id);
    }
    list.push_back(key_input("refused#" + std::to_string(round), "x", "junk"));
  }
  const auto results = set_agent_keys_blocking(*core, std::move(list));
  ASSERT_EQ(results.size(), 21u);
  for (std::size_t i = 0; i < results.size(); ++i) {
    const bool refused = i % 7 == 6;
    EXPECT_EQ(results[i].error.has_value(), refused) << results[i].id << ": " << results[i].error.value_or("");
    if (!refused) {
      EXPECT_EQ(results[i].id, loaded[i - i / 7]);
    }
  }
  EXPECT_EQ(listed_ids(), loaded);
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
