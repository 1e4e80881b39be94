#include "keys/pem_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keys/strict_pem.h"

namespace tarnwick::keys {
namespace {

std::string body(std::string_view text) { return std::string(pem_body(text).view()); }

std::optional<Bytes> decode(std::string_view text) {
  auto out = decode_base64_lenient(as_bytes(text));
  if (!out) return std::nullopt;
  return Bytes(out->bytes().begin(), out->bytes().end());
}

TEST(PemBody, DropsBoundaryLinesAndJoinsTheRest) {
  EXPECT_EQ(body("-----BEGIN X-----\nAAAA\nBBBB\n-----END X-----"), "AAAABBBB");
  EXPECT_EQ(body("-----BEGIN X-----\r\nAAAA\r\nBBBB\r\n-----END X-----\r\n"), "AAAABBBB");
  // Lone carriage returns do not end lines: one line that starts with hyphens.
  EXPECT_EQ(body("-----BEGIN X-----\rAAAA\rBBBB\r-----END X-----"), "");
  EXPECT_EQ(body("-----BEGIN X-----\nAA\rAA\n"), "AA\rAA");
  EXPECT_EQ(body("AAAA\r"), "AAAA\r");
  // Four hyphens are no boundary; headers, indentation and trailing text stay.
  EXPECT_EQ(body("----\nAAAA"), "----AAAA");
  EXPECT_EQ(body("-----BEGIN X-----\nProc-Type: 4\n  AAAA \n-----END X-----\nword"), "Proc-Type: 4  AAAA word");
  EXPECT_EQ(body(""), "");
  EXPECT_EQ(body("\n\n"), "");
}

TEST(DecodeBase64Lenient, EdgeCases) {
  EXPECT_EQ(decode("QQ"), Bytes({0x41}));
  EXPECT_EQ(decode("QR=="), Bytes({0x41}));
  EXPECT_EQ(decode("Q"), Bytes());
  EXPECT_EQ(decode("QQQQ"), Bytes({0x41, 0x04, 0x10}));
  EXPECT_EQ(decode("QQ==QQ=="), Bytes({0x41, 0x04, 0x10}));
  EXPECT_EQ(decode(""), Bytes());
  EXPECT_EQ(decode(" = \t\r\n\f=="), Bytes());
  EXPECT_EQ(decode("  QUJD\n\tREVG\r\n"), Bytes({'A', 'B', 'C', 'D', 'E', 'F'}));
  EXPECT_EQ(decode("+/+/"), Bytes({0xFB, 0xFF, 0xBF}));
  // Bytes that are neither alphabet nor skipped give nothing at all.
  for (std::string_view bad : {"QQ-Q", "QQ_Q", "QQ:", "a,b", "QQ.", "QQ\vQQ", "QQ\xc3\xa9", "----"}) {
    EXPECT_FALSE(decode(bad).has_value()) << bad;
  }
}

TEST(DecodeBase64Lenient, ReservesOnceAndNeverGrows) {
  for (std::string_view text : {"QUJD", "QUJDREVG", "QUJDREVGRw", "QUJDREVGR", "Q", "QQ==QQ=="}) {
    auto out = decode_base64_lenient(as_bytes(text));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->capacity(), text.size() * 3 / 4) << text;
    EXPECT_LE(out->size(), out->capacity());
  }
}

TEST(PemTextPair, HeaderOrFourHyphensReachTheDecoderAndFail) {
  EXPECT_FALSE(decode_base64_lenient(pem_body("-----BEGIN X-----\nComment: a\nQUJD\n-----END X-----").bytes()));
  EXPECT_FALSE(decode_base64_lenient(pem_body("-----BEGIN X-----\n----\nQUJD\n-----END X-----").bytes()));
  EXPECT_TRUE(decode_base64_lenient(pem_body("-----BEGIN X-----\rQUJD\r-----END X-----").bytes())->empty());
}

std::string line(std::size_t n) { return std::string(n, 'A'); }

TEST(StrictPem, AcceptsTheStrictForm) {
  const std::string full = line(64);
  for (std::string eol : {"\n", "\r\n", "\r"}) {
    const std::string text =
        "-----BEGIN RSA PRIVATE KEY-----" + eol + full + eol + "QUJD" + eol + "-----END RSA PRIVATE KEY-----" + eol;
    auto block = decode_strict_pem(text);
    ASSERT_TRUE(block.has_value()) << block.error();
    EXPECT_EQ(block->label, "RSA PRIVATE KEY");
    EXPECT_EQ(block->bytes.size(), 48u + 3u);
  }
  EXPECT_TRUE(decode_strict_pem("-----BEGIN X-----\nQUJD\n-----END X-----").has_value());
  EXPECT_TRUE(decode_strict_pem_labelled("-----BEGIN X-----\nQUJD\n-----END X-----", "X").has_value());
  EXPECT_FALSE(decode_strict_pem_labelled("-----BEGIN X-----\nQUJD\n-----END X-----", "Y").has_value());
}

TEST(StrictPem, RefusesEverythingElse) {
  const std::string full = line(64);
  const std::vector<std::string> bad = {
      "",
      "-----BEGIN X-----",
      "-----BEGIN X-----\nQUJD\n",
      "-----BEGIN X-----\nQUJD\n-----END Y-----",
      "-----BEGIN X-----\n" + line(76) + "\n-----END X-----",
      "-----BEGIN X-----\n  QUJD\n-----END X-----",
      "-----BEGIN X-----\nQUJD\n" + full + "\n-----END X-----",  // short line before a full one
      "-----BEGIN X-----\n\nQUJD\n-----END X-----",
      "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\n\nQUJD\n-----END X-----",
      "-----BEGIN X-----\nQUJ\n-----END X-----",
      "-----BEGIN X-----\nQQ==QQ==\n-----END X-----",
      "-----BEGIN X-----\nQR==\n-----END X-----",
      "text\n-----BEGIN X-----\nQUJD\n-----END X-----",
      "-----BEGIN X-----\nQUJD\n-----END X-----\nmore",
      "-----BEGIN X-----\nQUJD\n-----END X-----\n\n",
      "-----BEGIN X-----\nQUJD\n-----END X-----\n-----BEGIN X-----\nQUJD\n-----END X-----",
      "-----BEGIN  X-----\nQUJD\n-----END  X-----",
      "-----BEGIN X--Y-----\nQUJD\n-----END X--Y-----",
  };
  for (const std::string& text : bad) EXPECT_FALSE(decode_strict_pem(text).has_value()) << text;
}

}  // namespace
}  // namespace tarnwick::keys
