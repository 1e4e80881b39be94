// The SSH-file text checks on any text, each against a plain restatement of
// its rule: the host alias, the known-hosts lines, the include detection.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ssh_config_writer.h"
#include "fuzz/fuzz_support.h"

using namespace tarnwick;

namespace {

bool alias_rule(std::string_view alias) {
  if (alias.empty() || alias.size() > 64 || alias[0] == '-') return false;
  for (char c : alias) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool lower_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(desktop::is_valid_host_alias(text) == alias_rule(text));

  const std::vector<std::string_view> lines = desktop::non_empty_trimmed_lines(text);
  for (std::string_view line : lines) {
    FUZZ_CHECK(!line.empty());
    FUZZ_CHECK(line.find('\n') == std::string_view::npos);
    // Each line is a piece of the text itself.
    FUZZ_CHECK(line.data() >= text.data() && line.data() + line.size() <= text.data() + text.size());
  }
  const bool invalid = desktop::known_hosts_lines_invalid(lines);
  bool ascii = true;
  for (char c : text) ascii &= static_cast<unsigned char>(c) < 0x80;
  bool invalid_by_rule = false;
  for (std::string_view line : lines) {
    if (line.starts_with('@')) invalid_by_rule = true;
    std::size_t fields = 0;
    bool in_field = false;
    for (char c : line) {
      const bool white = c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
      if (!white && !in_field) ++fields;
      in_field = !white;
    }
    if (fields != 3) invalid_by_rule = true;
  }
  // Beyond ASCII, Unicode white space also separates fields; the rule above
  // only knows ASCII, so it decides ASCII texts alone.
  if (ascii) FUZZ_CHECK(invalid == invalid_by_rule);
  for (std::string_view line : lines) {
    if (line.starts_with('@')) FUZZ_CHECK(invalid);
  }

  // Some line, trimmed, starting with "include" in any case and holding
  // "tarnwick_config": only such a text can count as having the include.
  const bool has_include = desktop::ssh_config_has_include(text);
  bool candidate = false;
  for (std::string_view line : lines) {
    if (line.size() >= 7 && lower_equal(line.substr(0, 7), "include") &&
        line.find("tarnwick_config") != std::string_view::npos) {
      candidate = true;
    }
  }
  if (has_include) FUZZ_CHECK(text.find("tarnwick_config") != std::string_view::npos);
  FUZZ_CHECK(has_include == candidate);
  return 0;
}
