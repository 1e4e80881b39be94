// Load: 200 clients sign with every key type at once while the main thread
// replaces the key list and clears it every few milliseconds, the ids moving
// from key to key at each replacement. The replacements go the program's way:
// started without waiting, parsed on the key-load workers, installed by the
// main thread as they arrive, so that loads overlap and later loads and
// clears overtake earlier ones. Every reply must be the failure
// message or a signature that verifies against the public key of the blob
// that was asked for; no connection may go without its reply; the agent must
// serve afterwards. Talks to the agent's socket only and stops by itself.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_test_support.h"
#include "tests/reliability/signature_check.h"

namespace tarnwick::agent::testing {
namespace {

constexpr int kClients = 200;
constexpr int kRequestsPerClient = 50;

// Key texts in store order; replacement r hands key j the id (j + r / 2) % n,
// so every other replacement moves each id to another key and the others
// reload the keys unchanged.
struct KeyText {
  const char* file;
  bool confirm;
};
constexpr KeyText kKeys[] = {
    {"openssh-ed25519", false},  {"pkcs8-ed25519.pem", false}, {"openssh-ecdsa256", false},  {"sec1-ec-p384.pem", true},
    {"openssh-ecdsa521", false}, {"openssh-rsa2048", false},   {"pkcs1-rsa2048.pem", false},
};
constexpr int kKeyCount = static_cast<int>(std::size(kKeys));

class AllowingHooks final : public AgentHooks {
 public:
  bool authorize_agent_key_use(const std::string&, const std::string&, std::stop_token) const override {
    approvals.fetch_add(1);
    return true;
  }
  void notify_agent_key_used(const std::string&, const std::string&, const std::string&) const override {
    notices.fetch_add(1);
  }
  mutable std::atomic<long> approvals{0};
  mutable std::atomic<long> notices{0};
};

std::vector<keys::KeyInput> key_set(const std::vector<std::string>& texts, int round) {
  std::vector<keys::KeyInput> list;
  for (int j = 0; j < kKeyCount; ++j) {
    list.push_back(
        key_input("id-" + std::to_string((j + round / 2) % kKeyCount), kKeys[j].file, texts[j], kKeys[j].confirm));
  }
  return list;
}

// The main thread's side of the loading path, as the program's main loop
// runs it: loads start without waiting, and their keys are installed when
// they arrive.
class MainThreadLoads {
 public:
  explicit MainThreadLoads(KeyStore& store) : store_(store) {}
  ~MainThreadLoads() { install_all(); }

  void start(std::vector<keys::KeyInput> list) {
    {
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    parse_agent_keys(store_, std::move(list), [this](ParsedKeys parsed) {
      std::lock_guard lock(mutex_);
      arrived_.push_back(std::move(parsed));
      changed_.notify_all();
    });
  }

  // Installs the loads that have arrived; with `all`, waits for the others.
  void install_arrived(bool all = false) {
    std::unique_lock lock(mutex_);
    while (!arrived_.empty() || (all && pending_ > 0)) {
      changed_.wait(lock, [&] { return !arrived_.empty(); });
      ParsedKeys parsed = std::move(arrived_.front());
      arrived_.pop_front();
      --pending_;
      lock.unlock();
      const auto results = install_agent_keys_blocking(store_, std::move(parsed));
      EXPECT_EQ(results.size(), std::size_t{kKeyCount});
      ++answered_;
      lock.lock();
    }
  }
  void install_all() { install_arrived(true); }
  long answered() const { return answered_; }

 private:
  KeyStore& store_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ParsedKeys> arrived_;
  int pending_ = 0;
  long answered_ = 0;
};

struct Tally {
  std::atomic<long> requests{0}, signatures{0}, failures{0}, identities{0}, wrong{0}, lost{0};
};

void run_client(const std::filesystem::path& socket, const std::vector<Bytes>& blobs, int index,
                const std::atomic<bool>& go, Tally& tally) {
  // A reply slower than the client's 10 s read timeout counts as lost.
  AgentClient client(socket);
  while (!go.load()) std::this_thread::yield();
  if (!client.connected()) {
    tally.lost.fetch_add(kRequestsPerClient);
    return;
  }
  std::mt19937 random(static_cast<unsigned>(index));
  for (int i = 0; i < kRequestsPerClient; ++i) {
    tally.requests.fetch_add(1);
    if ((index + i) % 10 == 9) {
      const auto reply = client.request(kIdentitiesRequest);
      if (!reply) {
        tally.lost.fetch_add(1);
        return;
      }
      const auto listed = parse_identities(*reply);
      if (!listed) ++tally.wrong;
      ++tally.identities;
      continue;
    }
    const Bytes& blob = blobs[static_cast<std::size_t>(index + i) % blobs.size()];
    Bytes data(1 + random() % 300);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
    const std::uint32_t flags = std::array<std::uint32_t, 4>{2, 4, 6, 0}[static_cast<std::size_t>(i) % 4];
    const auto reply = client.request(sign_request(blob, data, flags));
    if (!reply) {
      tally.lost.fetch_add(1);
      return;
    }
    if (*reply == kFailure) {
      ++tally.failures;
    } else if (reliability::sign_reply_verifies(blob, data, *reply, flags)) {
      ++tally.signatures;
    } else {
      ++tally.wrong;
    }
  }
}

TEST(AgentUnderLoad, EveryReplyIsAFailureOrASignatureByTheRequestedKey) {
  TempDir home;
  auto hooks = std::make_shared<AllowingHooks>();
  auto core = std::make_shared<AgentCore>(hooks);
  std::vector<std::string> texts;
  for (const KeyText& key : kKeys) texts.push_back(read_file(fixture_path(key.file)));

  // The blobs, from one load.
  std::vector<Bytes> blobs;
  {
    const auto results = set_agent_keys_blocking(*core, key_set(texts, 0));
    for (const auto& result : results) ASSERT_FALSE(result.error) << result.id << ": " << *result.error;
    ReadGuard guard = core->keys.lock().try_read();
    ASSERT_TRUE(guard);
    for (const auto& key : core->keys.keys(guard)) blobs.push_back(key.blob());
  }
  ASSERT_EQ(blobs.size(), std::size_t{kKeyCount});

  TestAgent agent(home.socket(), core);
  ASSERT_TRUE(agent.serving());

  Tally tally;
  std::atomic<bool> go{false};
  std::atomic<int> finished{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      run_client(home.socket(), blobs, i, go, tally);
      finished.fetch_add(1);
    });
  }

  long replacements = 0, clears = 0;
  MainThreadLoads loads(core->keys);
  const auto started = std::chrono::steady_clock::now();
  go.store(true);
  for (int round = 1; finished.load() < kClients; ++round) {
    if (round % 4 == 0) {
      clear_agent_keys_blocking(*core);
      ++clears;
    } else {
      loads.start(key_set(texts, round));
      ++replacements;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + round % 4));
    loads.install_arrived();
  }
  loads.install_all();
  for (auto& client : clients) client.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::printf(
      "load: clients=%d requests=%ld signatures=%ld failures=%ld identities=%ld wrong=%ld lost=%ld "
      "replacements=%ld answered=%ld clears=%ld approvals=%ld notices=%ld seconds=%.1f\n",
      kClients, tally.requests.load(), tally.signatures.load(), tally.failures.load(), tally.identities.load(),
      tally.wrong.load(), tally.lost.load(), replacements, loads.answered(), clears, hooks->approvals.load(),
      hooks->notices.load(), seconds);
  EXPECT_EQ(tally.wrong.load(), 0);
  EXPECT_EQ(tally.lost.load(), 0);
  EXPECT_EQ(tally.signatures + tally.failures + tally.identities, tally.requests.load());
  EXPECT_GT(tally.signatures.load(), 0);
  EXPECT_GT(tally.failures.load(), 0);  // flags 0 for RSA always fail
  EXPECT_GT(replacements, 0);
  EXPECT_EQ(loads.answered(), replacements);  // every load answered
  EXPECT_GT(clears, 0);
  // Every signature's notice went out before its reply.
  EXPECT_GE(hooks->notices.load(), tally.signatures.load());

  // The agent ends the run serving.
  ASSERT_TRUE(agent.serving());
  set_agent_keys_blocking(*core, key_set(texts, 0));
  AgentClient after(home.socket());
  ASSERT_TRUE(after.connected());
  const auto listed = after.request(kIdentitiesRequest);
  ASSERT_TRUE(listed);
  const auto identities = parse_identities(*listed);
  ASSERT_TRUE(identities);
  EXPECT_EQ(identities->size(), std::size_t{kKeyCount});
  const Bytes data{1, 2, 3};
  for (const Bytes& blob : blobs) {
    const auto reply = after.request(sign_request(blob, data, 4));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reliability::sign_reply_verifies(blob, data, *reply, 4));
  }
}

}  // namespace
}  // namespace tarnwick::agent::testing
