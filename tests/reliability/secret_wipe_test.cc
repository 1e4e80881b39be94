// Released secrets are gone. Two nets:
//  - the release hook of secret memory (SecretBuffer and the wiping allocator
//    of the JSON layer): every block released must read as zeros, and the very
//    blocks that held a key text, a passphrase or key material must be among
//    them;
//  - every other heap block freed while a check runs (operator delete in this
//    program, and OpenSSL's frees) is searched for the secret itself, so a
//    plain std::string or vector copy of a secret that is freed unwiped is
//    caught wherever it was made.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "tests/support/agent_test_support.h"
#include "desktop/command_args.h"
#include "desktop/dispatcher.h"
#include "shell/app.h"
#include "shell/bridge_protocol.h"
#include "tests/support/temp_folder.h"
#include "base/secret_memory.h"
#include "keys/loaded_key.h"

namespace {

// What the freed-block search looks for. Written only while disarmed.
constexpr std::size_t kMaxNeedles = 16;
std::array<std::string, kMaxNeedles> needles;
std::size_t needle_count = 0;
std::atomic<bool> armed{false};
std::array<std::atomic<int>, kMaxNeedles> needle_hits{};
// Blocks are freed on worker threads too, some after the check that armed
// the search has ended: a search runs under this lock and sees whether it is
// still armed, and the needles change only under it.
std::mutex needles_mutex;

void search_freed(const void* block) {
  if (block == nullptr || !armed.load(std::memory_order_acquire)) return;
  std::lock_guard lock(needles_mutex);
  if (!armed.load(std::memory_order_acquire)) return;
  const std::size_t size = malloc_usable_size(const_cast<void*>(block));
  for (std::size_t i = 0; i < needle_count; ++i) {
    if (memmem(block, size, needles[i].data(), needles[i].size()) != nullptr) needle_hits[i].fetch_add(1);
  }
}

void* allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void release(void* block) noexcept {
  search_freed(block);
  std::free(block);
}

void* openssl_malloc(std::size_t size, const char*, int) { return std::malloc(size); }
void* openssl_realloc(void* block, std::size_t size, const char*, int) {
  // A move to a new block frees the old one with its content.
  if (block != nullptr) {
    void* moved = std::malloc(size == 0 ? 1 : size);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, std::min(size, malloc_usable_size(block)));
    release(block);
    return moved;
  }
  return std::malloc(size);
}
void openssl_free(void* block, const char*, int) { release(block); }

// Before main, so that OpenSSL has allocated nothing yet.
const bool openssl_hooked = CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free) == 1;

// The release hooks' log.
struct Released {
  const void* block;
  bool zero;
};
std::mutex released_mutex;
std::vector<Released>* released = new std::vector<Released>();  // never freed: used by the hooks to the end

bool all_zero(const void* block, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(block);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

void note_release(const void* block, std::size_t size) {
  const bool zero = all_zero(block, size);
  std::lock_guard lock(released_mutex);
  released->push_back({block, zero});
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

namespace tarnwick::agent::testing {
namespace {

// One check: the needles to search for, the release log from now on.
class SecretWatch {
 public:
  SecretWatch() {
    set_wipe_observer(&note_release);
    std::lock_guard lock(released_mutex);
    released->clear();
  }
  ~SecretWatch() {
    disarm();
    set_wipe_observer(nullptr);
    std::lock_guard lock(needles_mutex);
    for (auto& needle : needles) OPENSSL_cleanse(needle.data(), needle.size());
    needle_count = 0;
  }

  // Call only while disarmed.
  void look_for(std::string_view secret, std::string label) {
    ASSERT_LT(needle_count, kMaxNeedles);
    ASSERT_GE(secret.size(), 12u);
    std::lock_guard lock(needles_mutex);
    needles[needle_count].reserve(64);  // before arming: no allocation while armed
    needles[needle_count].assign(secret);
    labels_.push_back(std::move(label));
    needle_hits[needle_count].store(0);
    ++needle_count;
  }
  void arm() { armed.store(true, std::memory_order_release); }
  void disarm() { armed.store(false, std::memory_order_release); }

  // No freed block held a needle, and every hooked release read as zeros.
  void expect_nothing_left() {
    for (std::size_t i = 0; i < needle_count; ++i) {
      EXPECT_EQ(needle_hits[i].load(), 0) << labels_[i] << " was freed without a wipe";
    }
    std::lock_guard lock(released_mutex);
    for (const Released& r : *released) EXPECT_TRUE(r.zero) << "a released secret block was not zero";
    EXPECT_FALSE(released->empty());
  }

  int hits(std::size_t needle) const { return needle_hits[needle].load(); }

  // The hooks released `block`, wiped.
  bool saw_wiped_release(const void* block) {
    std::lock_guard lock(released_mutex);
    for (const Released& r : *released) {
      if (r.block == block && r.zero) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> labels_;
};

// The heap search needs a clean heap: no secret of the test's own may be
// freed unwiped either, or a later block reusing the memory would show it.
// So fixtures go straight from the file into wiping memory.
SecretBuffer read_secret_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status;
  if (fd < 0 || ::fstat(fd, &status) != 0) std::abort();
  SecretBuffer text(static_cast<std::size_t>(status.st_size));
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n <= 0) std::abort();
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return text;
}

SecretBuffer fixture_text(const char* file) { return read_secret_file(fixture_path(file)); }

// The first Base64 line of a key text: unique to the key, and what a stray
// copy of the text would hold.
std::string_view first_body_line(std::string_view text) {
  const std::size_t start = text.find('\n') + 1;
  return text.substr(start, text.find('\n', start) - start);
}

keys::KeyInput secret_input(const char* file, SecretBuffer text) {
  keys::KeyInput input;
  input.id = file;
  input.name = file;
  input.private_key = std::move(text);
  return input;
}

// The data blocks of the private components of a key pair.
std::vector<const void*> secret_blocks(const keys::KeyPair& pair) {
  std::vector<const void*> blocks;
  if (const auto* rsa = std::get_if<keys::RsaKeyPair>(&pair)) {
    for (const SecretBuffer* part : {&rsa->d, &rsa->p, &rsa->q, &rsa->iqmp}) blocks.push_back(part->data());
  } else if (const auto* ec = std::get_if<keys::EcdsaKeyPair>(&pair)) {
    blocks.push_back(ec->scalar.data());
  } else if (const auto* ed = std::get_if<keys::Ed25519KeyPair>(&pair)) {
    blocks.push_back(ed->seed.data());
  }
  return blocks;
}

std::string secret_bytes(const keys::KeyPair& pair) {
  if (const auto* rsa = std::get_if<keys::RsaKeyPair>(&pair)) return std::string(rsa->d.view().substr(0, 32));
  if (const auto* ec = std::get_if<keys::EcdsaKeyPair>(&pair)) return std::string(ec->scalar.view());
  return std::string(std::get<keys::Ed25519KeyPair>(pair).seed.view());
}

void keep_alive(const char* pointer) { asm volatile("" : : "r"(pointer) : "memory"); }

class AllowAll final : public AgentHooks {
 public:
  bool authorize_agent_key_use(const std::string&, const std::string&, std::stop_token) const override { return true; }
  void notify_agent_key_used(const std::string&, const std::string&, const std::string&) const override {}
};

struct Fixture {
  const char* file;
  const char* passphrase;
};
constexpr Fixture kFixtures[] = {{"openssh-ed25519", nullptr},   {"openssh-ed25519-enc-aes256-ctr", "correct horse"},
                                 {"openssh-ecdsa384", nullptr},  {"openssh-rsa2048", nullptr},
                                 {"pkcs1-rsa2048.pem", nullptr}, {"sec1-ec-p256.pem", nullptr},
                                 {"pkcs8-ed25519.pem", nullptr}};

std::vector<keys::KeyInput> fixture_inputs(std::vector<std::pair<const void*, std::string>>& blocks) {
  std::vector<keys::KeyInput> inputs;
  for (const Fixture& f : kFixtures) {
    keys::KeyInput input = secret_input(f.file, fixture_text(f.file));
    if (f.passphrase) input.passphrase = SecretBuffer(std::string_view(f.passphrase));
    blocks.emplace_back(input.private_key.data(), std::string(f.file) + " key text");
    if (input.passphrase) blocks.emplace_back(input.passphrase->data(), std::string(f.file) + " passphrase");
    inputs.push_back(std::move(input));
  }
  return inputs;
}

// The nets themselves: a plain copy freed unwiped is found, and so is a
// wiping buffer that was not wiped.
TEST(SecretWipe, TheNetsCatchAPlainCopy) {
  SecretWatch watch;
  watch.look_for("a secret that must not linger", "probe");
  watch.arm();
  {
    std::string copy(std::string_view("a secret that must not linger, copied"));
    keep_alive(copy.data());
  }
  watch.disarm();
  EXPECT_EQ(watch.hits(0), 1);
  note_release("not zero", 8);
  std::lock_guard lock(released_mutex);
  EXPECT_FALSE(released->back().zero);
}

TEST(SecretWipe, LoadingAndClearingLeaveNoKeyTextPassphraseOrKeyMaterial) {
  ASSERT_TRUE(openssl_hooked);
  AgentCore core(std::make_shared<AllowAll>());

  // First round: learn the key material, check that every input buffer was
  // wiped when the load released it.
  std::vector<std::string> material;
  {
    SecretWatch watch;
    for (const Fixture& f : kFixtures) {
      watch.look_for(first_body_line(fixture_text(f.file).view()), std::string(f.file) + " key text");
    }
    watch.look_for("correct horse", "passphrase");
    std::vector<std::pair<const void*, std::string>> input_blocks;
    auto inputs = fixture_inputs(input_blocks);
    watch.arm();
    const auto results = set_agent_keys_blocking(core, std::move(inputs));
    watch.disarm();
    for (const auto& result : results) ASSERT_FALSE(result.error) << result.id << ": " << *result.error;
    for (const auto& [block, label] : input_blocks) EXPECT_TRUE(watch.saw_wiped_release(block)) << label;
    watch.expect_nothing_left();

    ReadGuard guard = core.keys.lock().try_read();
    ASSERT_TRUE(guard);
    for (const auto& key : core.keys.keys(guard)) material.push_back(secret_bytes(key.record().pair));
  }

  // Second round: the same keys again, now also searching for their private
  // numbers, through the load, a signature, the replacement of the old keys
  // and the clear.
  SecretWatch watch;
  for (std::size_t i = 0; i < material.size(); ++i) {
    watch.look_for(material[i], std::string(kFixtures[i].file) + " key material");
    OPENSSL_cleanse(material[i].data(), material[i].size());
  }
  std::vector<std::pair<const void*, std::string>> blocks;
  {
    ReadGuard guard = core.keys.lock().try_read();
    ASSERT_TRUE(guard);
    for (const auto& key : core.keys.keys(guard)) {
      for (const void* block : secret_blocks(key.record().pair)) blocks.emplace_back(block, key.name() + " (replaced)");
    }
  }
  std::vector<std::pair<const void*, std::string>> input_blocks;
  auto inputs = fixture_inputs(input_blocks);
  watch.arm();
  set_agent_keys_blocking(core, std::move(inputs));
  {
    ReadGuard guard = core.keys.lock().try_read();
    ASSERT_TRUE(guard);
    for (const auto& key : core.keys.keys(guard)) {
      for (const void* block : secret_blocks(key.record().pair)) blocks.emplace_back(block, key.name() + " (cleared)");
    }
  }
  clear_agent_keys_blocking(core);
  watch.disarm();
  for (const auto& [block, label] : blocks) EXPECT_TRUE(watch.saw_wiped_release(block)) << label;
  watch.expect_nothing_left();
}

TEST(SecretWipe, AFailedParseLeavesNothingBehind) {
  ASSERT_TRUE(openssl_hooked);
  struct Case {
    const char* file;
    const char* passphrase;
  };
  // A wrong passphrase (decryption runs and fails), a missing one, a damaged
  // PEM key, and a damaged OpenSSH key.
  for (const Case& c :
       {Case{"openssh-ed25519-enc-aes256-gcm", "wrong horse battery"}, Case{"openssh-rsa2048-enc", nullptr},
        Case{"pkcs8-rsa2048.pem", nullptr}, Case{"openssh-ecdsa256", nullptr}}) {
    SCOPED_TRACE(c.file);
    SecretWatch watch;
    SecretBuffer text = fixture_text(c.file);
    // Damage the unencrypted ones in the middle of their Base64.
    if (c.passphrase == nullptr && std::string_view(c.file).find("-enc") == std::string_view::npos) {
      text[text.size() / 2] = '!';
    }
    watch.look_for(first_body_line(text.view()), "key text");
    if (c.passphrase) watch.look_for(c.passphrase, "passphrase");
    keys::KeyInput input = secret_input("id", std::move(text));
    if (c.passphrase) input.passphrase = SecretBuffer(std::string_view(c.passphrase));
    const void* text_block = input.private_key.data();
    const void* passphrase_block = input.passphrase ? input.passphrase->data() : nullptr;
    watch.arm();
    {
      auto result = keys::parse_private_key(input);
      EXPECT_FALSE(result.has_value());
      keys::KeyInput gone = std::move(input);  // released here, as the store releases its inputs
    }
    watch.disarm();
    EXPECT_TRUE(watch.saw_wiped_release(text_block));
    if (passphrase_block) {
      EXPECT_TRUE(watch.saw_wiped_release(passphrase_block));
    }
    watch.expect_nothing_left();
  }
}

// A key text and a passphrase as the page sends them in command arguments.
constexpr std::string_view kText = "KEYTEXT-9f2c1e7a-0b5d-4c3e-8a61-ffffffffffff-long-enough-for-the-heap";
constexpr std::string_view kPass = "PASSPHRASE-3d7e5b21-6c0a-4f19-9e84-aaaaaaaaaaaa-long-enough";

void look_for_argument_secrets(SecretWatch& watch) {
  watch.look_for(kText, "key text");
  watch.look_for(kPass, "passphrase");
}

TEST(SecretWipe, ArgumentDecodingThatStopsPartWayLeavesNothingBehind) {
  // The first record decodes (object form), the second (array form) too, the
  // third fails on its confirm; the decoded ones must be wiped.
  // Built in wiping memory: see read_secret_file.
  const auto record_list = [&](bool with_failing_third) {
    SecretBuffer json;
    for (std::string_view piece :
         {std::string_view(R"({"keys":[{"id":"a","name":"n","private_key":")"), kText,
          std::string_view(R"(","passphrase":")"), kPass, std::string_view(R"(","confirm":true},["b","n",")"), kText,
          std::string_view(R"(",")"), kPass, std::string_view(R"("])")}) {
      json.append(piece);
    }
    if (with_failing_third) {
      json.append(R"(,{"id":"c","name":"n","private_key":")");
      json.append(kText);
      json.append(R"(","confirm":null})");
    }
    json.append("]}");
    return json;
  };
  const SecretBuffer failing_args = record_list(true);
  const SecretBuffer passing_args = record_list(false);

  SecretWatch watch;
  look_for_argument_secrets(watch);
  watch.arm();
  {
    const auto decoded = desktop::decode_vault_agent_set_args(failing_args.view());
    ASSERT_FALSE(decoded.has_value());
    EXPECT_NE(decoded.error().find("invalid args `keys` for command `vault_agent_set`"), std::string::npos);
  }
  {
    // Every record decodes; the records are released after use.
    auto decoded = desktop::decode_vault_agent_set_args(passing_args.view());
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->size(), 2u);
    EXPECT_TRUE((*decoded)[0].private_key.view() == kText);
    EXPECT_TRUE((*decoded)[1].passphrase && (*decoded)[1].passphrase->view() == kPass);
  }
  watch.disarm();
  watch.expect_nothing_left();
}

TEST(SecretWipe, ArgumentsBrokenInsideAKeyTextLeaveNothingBehind) {
  // Where the text breaks, the JSON lexer holds the key text read so far as
  // its current token: the part a parse error would quote.
  struct Case {
    const char* label;
    std::string_view after_key_text;
  };
  for (const Case& c : {Case{"cut off inside the string", ""}, Case{"a raw control character", "\x01-rest\"}]}"},
                        Case{"an invalid escape", "\\q-rest\"}]}"}}) {
    SCOPED_TRACE(c.label);
    SecretBuffer args;  // built in wiping memory: see read_secret_file
    args.append(R"({"keys":[{"id":"a","name":"n","passphrase":")");
    args.append(kPass);
    args.append(R"(","private_key":")");
    args.append(kText);
    args.append(c.after_key_text);

    SecretWatch watch;
    look_for_argument_secrets(watch);
    watch.arm();
    {
      const auto decoded = desktop::decode_vault_agent_set_args(args.view());
      ASSERT_FALSE(decoded.has_value());
      EXPECT_NE(decoded.error().find("the arguments are not valid JSON"), std::string::npos) << decoded.error();
    }
    watch.disarm();
    watch.expect_nothing_left();
  }
}

TEST(SecretWipe, ReadingTheSshFolderLeavesNoKeyTextOnTheWayToThePage) {
  ASSERT_TRUE(openssl_hooked);
  // A folder of private keys, some with their .pub files, some encrypted.
  tarnwick::testing::TempFolder home("tarnwick-wipe-home");
  const std::filesystem::path ssh = home / ".ssh";
  std::filesystem::create_directory(ssh);
  SecretWatch watch;
  for (const Fixture& f : kFixtures) {
    std::filesystem::copy_file(fixture_path(f.file), ssh / f.file);
    const auto pub = fixture_path(std::string(f.file) + ".pub");
    if (std::filesystem::exists(pub)) std::filesystem::copy_file(pub, ssh / (std::string(f.file) + ".pub"));
    watch.look_for(first_body_line(fixture_text(f.file).view()), std::string(f.file) + " key text");
  }
  const desktop::CommandServices services{nullptr, [&] { return std::optional<std::string>(home.path()); }};
  shell::App app(nullptr);
  shell::Window window(nullptr);
  SecretBuffer reply;  // what would go to WebKit

  watch.arm();
  {
    shell::Invocation call{
        "vault_ssh_dir_read", "{}", app, window,
        std::make_unique<shell::ReplyResponder>([&](SecretBuffer text) { reply = std::move(text); })};
    ASSERT_TRUE(desktop::handle_invoke_with(call, services));
  }
  ASSERT_TRUE(reply.view().starts_with("1[{\"file\":"));
  for (const Fixture& f : kFixtures) {
    EXPECT_NE(reply.view().find(first_body_line(fixture_text(f.file).view())), std::string_view::npos) << f.file;
  }
  const void* reply_block = reply.data();
  reply.clear();
  watch.disarm();
  EXPECT_TRUE(watch.saw_wiped_release(reply_block));
  watch.expect_nothing_left();
}

}  // namespace
}  // namespace tarnwick::agent::testing
