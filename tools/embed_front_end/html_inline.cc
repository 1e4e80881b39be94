/*
 * Scans HTML text from left to right for start tags named script or style, matched without regard
 * to case, and collects the text between each one and its end tag, skipping comments.
 * find_inline_elements drives the scan. read_attributes walks past the attributes so that a '>'
 * inside a quoted value does not end the tag, and it reports whether src is present. find_nocase
 * then finds the end tag. A script with src is left out, but the scan still jumps over its
 * contents.
 */
#include "tools/embed_front_end/html_inline.h"

#include <cctype>

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) {
  // Callers keep at no greater than text.size(), so the subtraction cannot wrap; for example, text
  // "ab", at 1 and word "cd" gives 1 < 2, which is false.
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    // Only the text side is lowered, so word must be given in lowercase.
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  }
  return true;
}

std::size_t find_nocase(std::string_view text, std::size_t from, std::string_view word) {
  for (std::size_t at = from; at + word.size() <= text.size(); ++at) {
    if (starts_with_nocase(text, at, word)) return at;
  }
  return std::string_view::npos;
}

// Reads the attributes of a start tag from `at` (just past the tag name) to
// its closing '>'; returns the position after it and whether "src" appeared.
std::size_t read_attributes(std::string_view html, std::size_t at, bool& has_src) {
  has_src = false;
  while (at < html.size()) {
    while (at < html.size() && (is_space(html[at]) || html[at] == '/')) ++at;
    if (at >= html.size()) break;
    if (html[at] == '>') return at + 1;
    std::size_t name_start = at;
    while (at < html.size() && !is_space(html[at]) && html[at] != '=' && html[at] != '>' && html[at] != '/') ++at;
    std::string_view name = html.substr(name_start, at - name_start);
    // The length check keeps names such as "srcset" from counting as src.
    if (name.size() == 3 && starts_with_nocase(name, 0, "src")) has_src = true;
    while (at < html.size() && is_space(html[at])) ++at;
    if (at < html.size() && html[at] == '=') {
      ++at;
      while (at < html.size() && is_space(html[at])) ++at;
      if (at < html.size() && (html[at] == '"' || html[at] == '\'')) {
        std::size_t close = html.find(html[at], at + 1);
        // An unclosed quote runs to the end of the input, so the tag then has no closing '>'.
        at = close == std::string_view::npos ? html.size() : close + 1;
      } else {
        while (at < html.size() && !is_space(html[at]) && html[at] != '>') ++at;
      }
    }
  }
  // With no '>', the contents start at the end, so the element is recorded as empty.
  return html.size();
}

}  // namespace

std::vector<InlineElement> find_inline_elements(std::string_view html) {
  std::vector<InlineElement> found;
  std::size_t at = 0;
  while ((at = html.find('<', at)) != std::string_view::npos) {
    // If a comment is never closed, the scan stops there and nothing after it is reported.
    if (html.compare(at, 4, "<!--") == 0) {
      std::size_t end = html.find("-->", at + 4);
      if (end == std::string_view::npos) break;
      at = end + 3;
      continue;
    }
    bool script = starts_with_nocase(html, at + 1, "script");
    bool style = !script && starts_with_nocase(html, at + 1, "style");
    // This is the position just past the tag name; for "<script" at 0 it is 7.
    std::size_t name_end = at + 1 + (script ? 6 : 5);
    // The name must be followed by a space, '>' or '/', so "<scripts>" or "<styled>" do not match,
    // and a bare name at the very end is skipped.
    if ((!script && !style) || name_end >= html.size() ||
        !(is_space(html[name_end]) || html[name_end] == '>' || html[name_end] == '/')) {
      ++at;
      continue;
    }
    bool has_src = false;
    std::size_t content_start = read_attributes(html, name_end, has_src);
    // The contents end at the first end tag, so the element can never contain its own closing
    // sequence.
    std::size_t content_end = find_nocase(html, content_start, script ? "</script" : "</style");
    if (content_end == std::string_view::npos) content_end = html.size();
    if (!(script && has_src)) {
      found.push_back({script, std::string(html.substr(content_start, content_end - content_start))});
    }
    // Resuming at the end tag is enough, because its '/' fails both name checks and the scan moves
    // on.
    at = content_end;
  }
  return found;
}
