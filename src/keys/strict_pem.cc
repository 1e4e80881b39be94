/*
 * Decodes one PEM block in its strict form. next_line splits the text at LF, CR LF or a lone CR,
 * and boundary_label takes the label out of a begin or end line. decode_strict_pem walks the lines
 * in order, collecting Base64 lines until one starts with five hyphens, checks that line against
 * the begin label, and then decodes the collected text in one piece. decode_strict_pem_labelled
 * calls it with the default width and keeps only a block with the requested label.
 */
#include "keys/strict_pem.h"

#include <optional>

#include "base/base64.h"

namespace tarnwick::keys {
namespace {

constexpr std::string_view kBeginPrefix = "-----BEGIN ";
constexpr std::string_view kEndPrefix = "-----END ";
constexpr std::string_view kBoundarySuffix = "-----";

// Splits off the next line; false at the end of the text. A line end is LF,
// CR LF or a lone CR: RFC 7468's eol, which the strict PEM reader follows to
// the letter, unlike the LF-only splitters of the other readers.
bool next_line(std::string_view& rest, std::string_view& line, bool& had_line_end) {
  // A final line end leaves rest empty, so the text "A\n" gives one line with had_line_end true
  // and then false; a CR at the very end counts as a lone CR.
  if (rest.empty()) return false;
  const std::size_t end = rest.find_first_of("\r\n");
  if (end == std::string_view::npos) {
    line = rest;
    rest = {};
    had_line_end = false;
    return true;
  }
  line = rest.substr(0, end);
  std::size_t skip = 1;
  if (rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n') skip = 2;
  rest.remove_prefix(end + skip);
  had_line_end = true;
  return true;
}

// RFC 7468 labels: printable ASCII other than '-', with single hyphens or
// spaces between such characters.
bool is_valid_label(std::string_view label) {
  // An empty label passes. Otherwise it may neither start nor end with a hyphen or space, and no
  // two of those may be adjacent, so "RSA PRIVATE KEY" passes while "A--B" and "A  B" fail.
  char previous = ' ';
  for (std::size_t i = 0; i < label.size(); ++i) {
    const char c = label[i];
    if (c == '-' || c == ' ') {
      if (i == 0 || previous == '-' || previous == ' ') return false;
    } else if (c < 0x21 || c > 0x7E) {
      return false;
    }
    previous = c;
  }
  return label.empty() || (previous != '-' && previous != ' ');
}

std::optional<std::string_view> boundary_label(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix) || !line.ends_with(kBoundarySuffix) ||
      line.size() < prefix.size() + kBoundarySuffix.size()) {
    return std::nullopt;
  }
  // The label is what lies between the two markers, e.g. "PRIVATE KEY" in "-----BEGIN PRIVATE
  // KEY-----".
  return line.substr(prefix.size(), line.size() - prefix.size() - kBoundarySuffix.size());
}

}  // namespace

Result<PemBlock> decode_strict_pem(std::string_view text, std::size_t line_width) {
  std::string_view rest = text;
  std::string_view line;
  bool had_line_end = false;
  // The begin line must be followed by a line end, so a text holding only the begin line fails
  // here.
  if (!next_line(rest, line, had_line_end) || !had_line_end) {
    return fail("PEM error in pre-encapsulation boundary");
  }
  const auto label = boundary_label(line, kBeginPrefix);
  if (!label) return fail("PEM error in pre-encapsulation boundary");
  if (!is_valid_label(*label)) return fail("PEM type label invalid");

  SecretBuffer base64;
  // The Base64 lines are part of the text, so reserving its full length means the appends never
  // outgrow the buffer.
  base64.reserve(text.size());
  bool short_line_seen = false;
  while (true) {
    if (!next_line(rest, line, had_line_end)) return fail("PEM error in post-encapsulation boundary");
    if (line.starts_with("-----")) break;
    if (line.find(':') != std::string_view::npos) return fail("PEM headers disallowed by RFC7468");
    // After a line shorter than line_width, any further Base64 line fails. With width 64, lines of
    // 64, 64 and 20 characters pass, but 64, 20, 64 or an empty line do not.
    if (short_line_seen || line.empty() || line.size() > line_width) {
      return fail("PEM Base64 error: invalid Base64 length");
    }
    if (line.size() < line_width) short_line_seen = true;
    base64.append(line);
  }
  const auto end_label = boundary_label(line, kEndPrefix);
  // rest is empty only when the end line is last, with at most one line end after it, so any
  // further text, even a blank line, fails.
  if (!end_label || *end_label != *label || !rest.empty()) {
    return fail("PEM error in post-encapsulation boundary");
  }
  auto bytes = base64_decode_strict(base64.view());
  if (!bytes) return fail("PEM Base64 error: invalid Base64 encoding");
  return PemBlock{std::string(*label), std::move(*bytes)};
}

std::optional<SecretBuffer> decode_strict_pem_labelled(std::string_view text, std::string_view label) {
  auto block = decode_strict_pem(text);
  // A block that fails to decode and a block with a different label both give nothing, and the
  // error text is dropped.
  if (!block || block->label != label) return std::nullopt;
  return std::move(block->bytes);
}

}  // namespace tarnwick::keys
