#include "desktop/wiping_json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/wipe_watch.h"

namespace tarnwick::desktop {
namespace {

using Kind = JsonValue::Kind;
constexpr std::size_t kNesting = 64;

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(WipingJsonReader, ReadsEveryKindAndKeepsMembersInOrderWithDuplicates) {
  auto read = read_json_wiping(
      R"( {"b": [null, true, false, -5, 5, 18446744073709551615, 1.5e3, "a\nb\u00e9\"\\"],
           "a": {}, "b": "again", "": []} )",
      kNesting);
  ASSERT_TRUE(read.has_value());
  const JsonValue& root = *read;
  ASSERT_EQ(root.kind, Kind::kObject);
  ASSERT_EQ(root.members.size(), 4u);
  EXPECT_EQ(root.members[0].key, "b");
  EXPECT_EQ(root.members[1].key, "a");
  EXPECT_EQ(root.members[2].key, "b");
  EXPECT_EQ(root.members[3].key, "");
  EXPECT_EQ(root.members[1].value.kind, Kind::kObject);
  EXPECT_TRUE(root.members[1].value.members.empty());
  EXPECT_EQ(root.members[2].value.kind, Kind::kString);
  EXPECT_EQ(root.members[2].value.text.view(), "again");
  EXPECT_EQ(root.members[3].value.kind, Kind::kArray);
  EXPECT_TRUE(root.members[3].value.items.empty());

  const std::vector<JsonValue>& items = root.members[0].value.items;
  ASSERT_EQ(items.size(), 8u);
  const std::vector<Kind> kinds = {Kind::kNull,     Kind::kBoolean,  Kind::kBoolean, Kind::kInteger,
                                   Kind::kUnsigned, Kind::kUnsigned, Kind::kFloat,   Kind::kString};
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(items[i].kind, kinds[i]) << i;
  EXPECT_TRUE(items[1].boolean);
  EXPECT_FALSE(items[2].boolean);
  EXPECT_EQ(items[3].integer, -5);
  EXPECT_EQ(items[4].unsigned_integer, 5u);
  EXPECT_EQ(items[5].unsigned_integer, 18446744073709551615u);
  EXPECT_EQ(items[6].floating, 1500.0);
  EXPECT_EQ(items[7].text.view(), "a\nb\xC3\xA9\"\\");

  // A bare scalar is a document too.
  auto scalar = read_json_wiping(R"("just a text")", kNesting);
  ASSERT_TRUE(scalar.has_value());
  EXPECT_EQ(scalar->kind, Kind::kString);
  EXPECT_EQ(scalar->text.view(), "just a text");
}

TEST(WipingJsonReader, RefusesWhatIsNotExactlyOneJsonValue) {
  const std::vector<std::string> broken = {
      "",
      " ",
      "{",
      "[1,]",
      R"({"a"})",
      R"({"a":1,})",
      "{} {}",
      "[] x",
      "nul",
      "01",
      "1.",
      "'a'",
      R"("a)",
      R"("\x")",
      "\"a\tb\"",
      "\"\xFF\"",
      "/* c */ 1",
      R"({1: 2})",
      R"(["\ud800"])",
      std::string("\"a\0b\"", 5),
  };
  for (const std::string& text : broken) {
    auto read = read_json_wiping(text, kNesting);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error(), JsonReadFailure::kNotJson) << text;
  }

  // Every proper prefix of a document is refused.
  const std::string full = R"({"k": [{"s": "t\u00e9xt", "n": null}, -2, 3.5e3, true], "x": {"y": [[]]}})";
  ASSERT_TRUE(read_json_wiping(full, kNesting).has_value());
  for (std::size_t length = 0; length < full.size(); ++length) {
    EXPECT_FALSE(read_json_wiping(std::string_view(full).substr(0, length), kNesting).has_value()) << length;
  }
}

// The lexer's copy of the current token is held in bytes of the reader's own
// type; literals are matched and strings decoded byte for byte.
TEST(WipingJsonReader, ReadsLiteralsAndEveryStringByteExactly) {
  struct Literal {
    std::string_view text;
    Kind kind;
    bool boolean;
  };
  for (const Literal& l : {Literal{"true", Kind::kBoolean, true}, Literal{"false", Kind::kBoolean, false},
                           Literal{" null ", Kind::kNull, false}}) {
    auto read = read_json_wiping(l.text, kNesting);
    ASSERT_TRUE(read.has_value()) << l.text;
    EXPECT_EQ(read->kind, l.kind) << l.text;
    EXPECT_EQ(read->boolean, l.boolean) << l.text;
  }

  // Every byte a string may hold as it stands, every escape, and UTF-8 of
  // each length, raw and escaped.
  std::string text = "\"";
  std::string expected;
  for (int c = 0x20; c < 0x7F; ++c) {
    if (c == '"' || c == '\\') text += '\\';
    text += static_cast<char>(c);
    expected += static_cast<char>(c);
  }
  text += R"(\/\b\f\n\r\t\u0000\u001F\u00e9\u20AC\ud83d\ude00 é€😀")";
  expected += std::string("/\b\f\n\r\t\0\x1F", 8) + "é€😀 é€😀";
  auto read = read_json_wiping(text, kNesting);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->text.view(), expected);
}

// Where a text breaks inside a string (a key text cut off, a raw control
// character, a bad escape) or a literal, the reader refuses it as not JSON.
TEST(WipingJsonReader, RefusesAStringOrLiteralBrokenAnywhere) {
  const std::string key_text = "-----BEGIN OPENSSH PRIVATE KEY-----" + repeated("b3BlbnNzaC1rZXktdjE", 200);
  const std::string before = R"({"private_key": ")" + key_text;
  // Cut off inside the string or an escape; an escape that is not one, a
  // short \u, lone surrogates.
  std::vector<std::string> broken = {before,
                                     before + "\\",
                                     before + "\\u12",
                                     before + R"(\u12 rest"})",
                                     before + R"(\ud83d rest"})",
                                     before + R"(\ude00 rest"})"};
  for (char bad_escape : std::string_view("acdeghijklmopqsvwxyzABUX0 '\x01\x7F\x80")) {
    broken.push_back(before + '\\' + bad_escape + R"(rest"})");
  }
  for (int control = 0; control < 0x20; ++control) broken.push_back(before + static_cast<char>(control) + R"(rest"})");
  for (std::string_view literal : {"tru", "truE", "trux", "fals", "falsy", "nul", "nulL", "Null", "nullx", "true1"}) {
    broken.push_back("[" + std::string(literal) + "]");
    broken.emplace_back(literal);
  }
  for (const std::string& text : broken) {
    const std::string_view shown = text.starts_with(before) ? std::string_view(text).substr(before.size()) : text;
    auto read = read_json_wiping(text, kNesting);
    ASSERT_FALSE(read.has_value()) << shown;
    EXPECT_EQ(read.error(), JsonReadFailure::kNotJson) << shown;
  }
}

TEST(WipingJsonReader, BoundsTheNestingWhileReading) {
  struct Case {
    std::string text;
    std::size_t max_nesting;
    bool read;  // or refused as too deep
  };
  const std::vector<Case> cases = {
      {"7", 0, true},
      {"[]", 0, false},
      {"{}", 1, true},
      {"[[]]", 1, false},
      {"[[]]", 2, true},
      {repeated("[", 64) + repeated("]", 64), 64, true},
      {repeated("[", 65) + repeated("]", 65), 64, false},
      {repeated(R"({"a":)", 64) + "1" + repeated("}", 64), 64, true},
      {repeated(R"({"a":[)", 32) + "1" + repeated("]}", 32), 64, true},
      {repeated(R"({"a":[)", 32) + "{}" + repeated("]}", 32), 64, false},
      // Too deep wins over a text that is never closed or breaks later:
      // reading stops at the first level too many.
      {repeated("[", 1'000'000), 64, false},
      {repeated(R"({"a":)", 100'000) + "1" + repeated("}", 100'000), 64, false},
      {repeated("[", 65) + "x", 64, false},
      // Siblings do not add up: only depth counts.
      {"[" + repeated("[[]],", 1000) + "[]]", 3, true},
  };
  for (const Case& c : cases) {
    const std::string_view shown = std::string_view(c.text).substr(0, 40);
    auto read = read_json_wiping(c.text, c.max_nesting);
    EXPECT_EQ(read.has_value(), c.read) << shown << " at " << c.max_nesting;
    if (!read.has_value()) {
      EXPECT_EQ(read.error(), JsonReadFailure::kTooDeep) << shown;
    }
  }
  // A text broken before it gets too deep is not JSON.
  auto broken = read_json_wiping("[[x" + repeated("[", 100), 64);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), JsonReadFailure::kNotJson);
}

TEST(WipingJsonReader, WipesEveryBufferAStringPassedThrough) {
  const std::string secret(3000, 'S');
  struct Case {
    std::string text;
    int buffers;  // at least this many blocks large enough for the secret are wiped
  };
  const std::vector<Case> cases = {
      // The value's buffer, the lexer's decoded token and its raw token copy.
      {R"(["i", ")" + secret + R"(", 1])", 3},
      // The same member twice: both values are kept and both wiped.
      {R"({"k": ")" + secret + R"(", "k": ")" + secret + R"("})", 4},
      // Cut off inside the string, or refused after it: nothing is kept, the
      // lexer's buffers are wiped.
      {R"(["i", ")" + secret, 2},
      {R"(["i", ")" + secret + R"(" x])", 2},
      // Refused as too deep after the string was read.
      {R"([")" + secret + R"(", [[[]]]])", 2},
  };
  for (const Case& c : cases) {
    tarnwick::testing::WipeWatch watch(secret.size());
    {
      auto read = read_json_wiping(c.text, 3);
      if (read.has_value()) {
        const JsonValue& kept = read->kind == Kind::kArray ? read->items[1] : read->members[1].value;
        EXPECT_EQ(kept.text.view(), secret);
      }
    }
    EXPECT_EQ(watch.dirty_blocks(), 0) << c.text.substr(0, 12);
    EXPECT_GE(watch.blocks_of_interest(), c.buffers) << c.text.substr(0, 12);
  }
}

}  // namespace
}  // namespace tarnwick::desktop
