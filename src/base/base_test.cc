/*
 * Unit tests for the base utilities. They cover canonical Base64, lossy UTF-8 repair, Unicode
 * trimming, OS error text, the length-checked wire reader and its mpint writer, and the Result
 * macros. They also cover secret memory and SecretBuffer, the descriptor owner and the home-folder
 * lookup. The secret-memory tests install a wipe observer through the global pointer `released`,
 * which collects every byte of each released block. They then require all of those bytes to be
 * zero. They read /proc/self/smaps to confirm secret blocks carry the kernel's "dd" flag, which
 * keeps them out of core dumps.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/home_folder.h"
#include "base/result.h"
#include "base/secret_buffer.h"
#include "base/secret_memory.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/wire.h"

namespace tarnwick {
namespace {

TEST(Base64, EncodesWithAndWithoutPadding) {
  struct Case {
    std::string in, padded, bare;
  };
  // Covers the empty input, each tail length with and without padding, and bytes whose values use
  // the last alphabet characters.
  for (const Case& c : std::vector<Case>{{"", "", ""},
                                         {"f", "Zg==", "Zg"},
                                         {"fo", "Zm8=", "Zm8"},
                                         {"foo", "Zm9v", "Zm9v"},
                                         {"foob", "Zm9vYg==", "Zm9vYg"},
                                         {"\xff\xfe\xfd", "//79", "//79"}}) {
    EXPECT_EQ(base64_encode(as_bytes(c.in)), c.padded);
    EXPECT_EQ(base64_encode(as_bytes(c.in), Padding::kWithout), c.bare);
  }
}

TEST(Base64, StrictDecodingRefusesNonCanonicalText) {
  EXPECT_EQ(base64_decode_strict("Zm9vYg==")->view(), "foob");
  EXPECT_EQ(base64_decode_strict("")->size(), 0u);
  // Each text breaks one rule. The length is not a multiple of 4 in "Zm9vYg=" and "Zg". There is a
  // space, a mid-text '=' and an out-of-alphabet '-'. "Zh==" has nonzero unused bits, and "===="
  // has no digits.
  for (const char* bad : {"Zm9vYg=", "Zm9 vYg==", "Zm=vYg==", "Zh==", "Zm9-", "Zg", "===="}) {
    EXPECT_FALSE(base64_decode_strict(bad).has_value()) << bad;
  }
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
  EXPECT_EQ(utf8_lossy("abc"), "abc");
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(utf8_lossy("\xE4\xB8"), "\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(utf8_lossy("\xE4\xB8\xAD"), "\xE4\xB8\xAD");
  EXPECT_TRUE(is_valid_utf8("\xE4\xB8\xAD ok"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\r\n key \n"), "key");
  EXPECT_EQ(trim_unicode_whitespace("\u3000\u00A0key\u2028\u0085"), "key");
  EXPECT_EQ(trim_unicode_whitespace("\u200Bkey"), "\u200Bkey");  // zero width space is not white space
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
}

TEST(Text, OsErrorTextCarriesTheNumber) { EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)"); }

TEST(Wire, ReaderChecksEveryLengthBeforeConsuming) {
  // A 3-byte string "abc" is followed by a length of 9 with only one byte after it.
  const std::vector<std::uint8_t> bytes = {0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 9, 'x'};
  WireReader r(bytes);
  EXPECT_EQ(r.text(), "abc");
  EXPECT_FALSE(r.string().has_value());  // announces 9, only 1 follows
  // The 4 length bytes and 'x' remain, because the failed string read rewound to its start.
  EXPECT_EQ(r.remaining(), 5u);          // nothing consumed by the failed read
  EXPECT_EQ(r.u32(), 9u);
  EXPECT_EQ(r.u8(), 'x');
  EXPECT_FALSE(r.u8().has_value());
}

TEST(Wire, WriterEncodesMpintsAsSsh) {
  struct Case {
    std::vector<std::uint8_t> magnitude, expected;
  };
  // Leading zero bytes are stripped, an empty magnitude encodes as length 0, and 0x80 gains a zero
  // byte so its high bit is not read as a sign.
  for (const Case& c : std::vector<Case>{{{}, {0, 0, 0, 0}},
                                         {{0, 0}, {0, 0, 0, 0}},
                                         {{0x7f}, {0, 0, 0, 1, 0x7f}},
                                         {{0x80}, {0, 0, 0, 2, 0, 0x80}},
                                         {{0, 0x12, 0x34}, {0, 0, 0, 2, 0x12, 0x34}}}) {
    Bytes out;
    WireWriter(out).mpint_from_unsigned(c.magnitude);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(Wire, ReaderTakesMpintsOfNonNegativeNumbersWithinTheirBound) {
  struct Case {
    std::vector<std::uint8_t> wire;
    std::size_t max_bytes;
    std::optional<std::vector<std::uint8_t>> magnitude;  // nothing: refused
  };
  // max_bytes bounds the magnitude after the sign zero is dropped, so {0, 0x80} passes with a
  // bound of 1.
  for (const Case& c : std::vector<Case>{
           {{0, 0, 0, 1, 0x7f}, 1, {{0x7f}}},
           {{0, 0, 0, 2, 0, 0x80}, 1, {{0x80}}},         // the sign zero is dropped
           {{0, 0, 0, 3, 0, 0, 0x05}, 2, {{0, 0x05}}},   // only one zero is
           {{0, 0, 0, 1, 0}, 1, {{}}},                   // zero written as "00"
           {{0, 0, 0, 0}, 4, std::nullopt},              // empty
           {{0, 0, 0, 1, 0x80}, 4, std::nullopt},        // negative
           {{0, 0, 0, 2, 0x12, 0x34}, 1, std::nullopt},  // longer than allowed
       }) {
    WireReader r(c.wire);
    const auto got = r.mpint(c.max_bytes);
    if (!c.magnitude) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), MpintFault::kRefused);
      EXPECT_EQ(r.remaining(), c.wire.size());  // nothing consumed
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(got->begin(), got->end()), *c.magnitude);
    EXPECT_TRUE(r.at_end());
  }
  // Announces 4 bytes when only 1 follows. This is reported as truncated, unlike the refused
  // cases, and nothing is consumed.
  const std::vector<std::uint8_t> short_bytes = {0, 0, 0, 4, 1};
  WireReader r(short_bytes);
  EXPECT_EQ(r.mpint(8).error(), MpintFault::kTruncated);
  EXPECT_EQ(r.remaining(), short_bytes.size());
}

Result<int> parsed_number(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return fail("not a number");
  return std::stoi(std::string(text));
}

Status positive(int value) {
  if (value <= 0) return fail("not positive");
  return {};
}

// Each step's failure text reaches the caller unchanged; later steps never run.
Result<int> doubled_positive(std::string_view text, int& steps) {
  TARNWICK_ASSIGN_OR_RETURN(const int number, parsed_number(text));
  ++steps;
  TARNWICK_RETURN_IF_ERROR(positive(number));
  ++steps;
  return 2 * number;
}

TEST(Result, MacrosPassFailuresOnAndValuesThrough) {
  struct Case {
    std::string_view text;
    Result<int> expected;
    int steps;
  };
  for (const Case& c :
       std::vector<Case>{{"21", 42, 2}, {"x", fail("not a number"), 0}, {"0", fail("not positive"), 1}}) {
    int steps = 0;
    const Result<int> got = doubled_positive(c.text, steps);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got)
      EXPECT_EQ(*got, *c.expected);
    else
      EXPECT_EQ(got.error(), c.expected.error());
    EXPECT_EQ(steps, c.steps) << c.text;
  }
}

// Where record_release appends. Each test points it at a local vector before installing the
// observer.
std::vector<std::uint8_t>* released = nullptr;
void record_release(const void* block, std::size_t bytes) {
  const auto* first = static_cast<const std::uint8_t*>(block);
  released->insert(released->end(), first, first + bytes);
}

TEST(SecretBuffer, WipesWholeCapacityOnReleaseAndGrowth) {
  std::vector<std::uint8_t> seen;
  released = &seen;
  // From here on every released secret block is reported, which lets the test see that the bytes
  // were zero when released.
  set_wipe_observer(record_release);
  {
    SecretBuffer secret(std::string_view("hunter2"));
    secret.reserve(64);  // the old block is released (and wiped) here
    secret.append(std::string_view("-more"));
    EXPECT_EQ(secret.view(), "hunter2-more");
    SecretBuffer moved = std::move(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(moved.view(), "hunter2-more");
  }
  set_wipe_observer(nullptr);
  // At least the old 7-byte block and the 64-byte reserved block were released, and every byte
  // seen was zero.
  ASSERT_GE(seen.size(), 64u + 7u);
  for (std::uint8_t b : seen) ASSERT_EQ(b, 0);
}

TEST(SecretBuffer, AppendsAViewOfItsOwnBytes) {
  struct Case {
    std::size_t size;      // of the buffer's text
    std::size_t reserved;  // capacity asked for beforehand
    std::size_t offset;    // where the appended view starts
  };
  // Growth within the small-block pool, from the pool to pages of its own,
  // between page blocks, and no growth at all.
  for (const Case c : {Case{7, 0, 0}, Case{100, 0, 40}, Case{1500, 0, 0}, Case{5000, 0, 1}, Case{10, 64, 3}}) {
    SCOPED_TRACE(c.size);
    std::string text;
    for (std::size_t i = 0; i < c.size; ++i) text += static_cast<char>('a' + i % 26);
    SecretBuffer secret(std::string_view{text});
    secret.reserve(c.reserved);
    secret.append(secret.view().substr(c.offset));
    EXPECT_EQ(secret.view(), text + text.substr(c.offset));
  }
}

// The VmFlags of the mapping that holds `address`, from /proc/self/smaps.
std::string mapping_flags(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t start = 0, end = 0;
    // Mapping header lines begin with an address range whose first space comes before any colon.
    // Field lines such as "VmFlags:" have the colon first, which tells the two apart.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2 && line.find(':') > line.find(' ')) {
      inside = start <= at && at < end;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line;
    }
  }
  return "";
}

TEST(SecretMemory, BlocksStayOutOfCoreDumpsAndAreWipedWhenGivenBack) {
  std::vector<std::uint8_t> seen;
  released = &seen;
  for (const std::size_t size :
       {std::size_t{1}, std::size_t{16}, std::size_t{2048}, std::size_t{2049}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    const std::size_t block_size = secret_block_size(size);
    EXPECT_GE(block_size, size);
    auto* block = static_cast<std::uint8_t*>(allocate_secret_memory(size));
    // Fills the whole block, slack included, so the check below proves the wipe covers block_size
    // and not just size.
    std::memset(block, 'S', block_size);
    EXPECT_NE(mapping_flags(block).find(" dd"), std::string::npos) << mapping_flags(block);
    EXPECT_NE(mapping_flags(block + block_size - 1).find(" dd"), std::string::npos);
    seen.clear();
    set_wipe_observer(record_release);
    free_secret_memory(block, size);
    set_wipe_observer(nullptr);
    // Exactly block_size bytes are reported, and all of them are zero.
    EXPECT_EQ(seen, std::vector<std::uint8_t>(block_size, 0));
  }
  // The containers' allocator is the same memory.
  seen.clear();
  set_wipe_observer(record_release);
  {
    // A WipingString's buffer comes from the same secret memory, so it carries "dd" and is wiped
    // when released.
    WipingString text(100, 'S');
    EXPECT_NE(mapping_flags(text.data()).find(" dd"), std::string::npos);
  }
  set_wipe_observer(nullptr);
  EXPECT_GE(seen.size(), 100u);
  for (std::uint8_t b : seen) ASSERT_EQ(b, 0);
}

TEST(SecretBuffer, ComparesContents) {
  SecretBuffer a(std::string_view("abc"));
  EXPECT_TRUE(a.equals(as_bytes("abc")));
  EXPECT_FALSE(a.equals(as_bytes("abd")));
  // A prefix is not equal: length counts as well as bytes.
  EXPECT_FALSE(a.equals(as_bytes("ab")));
}

TEST(UniqueFd, ClosesOnScopeExitUnlessReleased) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  { const UniqueFd owner(pipe_ends[0]); }
  // fcntl fails on a descriptor that the owner closed.
  EXPECT_EQ(::fcntl(pipe_ends[0], F_GETFD), -1);
  int kept = -1;
  {
    UniqueFd owner(pipe_ends[1]);
    // release hands the descriptor back and leaves the owner empty, so its destructor closes
    // nothing.
    kept = owner.release();
    EXPECT_EQ(owner.get(), -1);
  }
  EXPECT_NE(::fcntl(kept, F_GETFD), -1);
  ::close(kept);
}

TEST(HomeFolder, PrefersNonEmptyHomeAndJoinsWithoutDoubledSeparators) {
  const char* saved = getenv("HOME");
  std::string saved_value = saved ? saved : "";
  setenv("HOME", "/tmp/some home/", 1);
  // A non-empty HOME is used as written, trailing separator included, and join_path adds no second
  // separator.
  EXPECT_EQ(find_home_folder(), "/tmp/some home/");
  EXPECT_EQ(join_path(join_path(*find_home_folder(), ".tarnwick"), "agent.sock"),
            "/tmp/some home/.tarnwick/agent.sock");
  setenv("HOME", "", 1);
  // An empty HOME is ignored. The answer is then either nothing or a non-empty path.
  auto from_database = find_home_folder();  // the user database decides
  EXPECT_TRUE(!from_database || !from_database->empty());
  // Restores HOME, or removes it if it was unset, so later tests see the original environment.
  if (saved)
    setenv("HOME", saved_value.c_str(), 1);
  else
    unsetenv("HOME");
}

}  // namespace
}  // namespace tarnwick
