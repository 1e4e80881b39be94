#include "base/text.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace tarnwick {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 with `bad` set to the
// length of the maximal invalid subpart to replace.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const std::uint8_t t = b(i + k);
    const std::uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (t < min || t > max) return 0;
    bad = k + 1;
  }
  return need + 1;
}

// Decodes the code point of a valid sequence.
char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  if (len == 1) return b(i);
  char32_t cp = b(i) & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  return cp;
}

bool is_unicode_whitespace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

struct CodeRange {
  char32_t first, last;
};

template <std::size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t cp) {
  for (const auto& range : ranges) {
    if (cp >= range.first && cp <= range.last) return true;
  }
  return false;
}

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Characters that break a line or change the text's direction or order
// without being seen: controls, line and paragraph separators, and the
// format characters (Unicode categories Cc, Zl, Zp, Cf).
constexpr CodeRange kInvisibleControls[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

// Corner brackets 「」『』 and their vertical and half-width forms, and the
// marks that end a sentence: 。！？ in their full-width, half-width, small
// and vertical forms, the doubled ones (‼ ⁇ ⁈ ⁉), and ASCII ! and ?.
constexpr CodeRange kSentencePunctuation[] = {
    {0x0021, 0x0021}, {0x003F, 0x003F}, {0x203C, 0x203C}, {0x2047, 0x2049}, {0x3002, 0x3002},
    {0x300C, 0x300F}, {0xFE12, 0xFE12}, {0xFE15, 0xFE16}, {0xFE41, 0xFE44}, {0xFE52, 0xFE52},
    {0xFE56, 0xFE57}, {0xFF01, 0xFF01}, {0xFF0E, 0xFF0E}, {0xFF1F, 0xFF1F}, {0xFF61, 0xFF63},
};

// East Asian Wide and Fullwidth characters, emoji among them, drawn two
// columns wide. The blocks are taken whole, unassigned places included: a
// character counted too wide only cuts a name a little earlier.
constexpr CodeRange kWideCharacters[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x16FF0, 0x16FF1}, {0x17000, 0x18CFF},
    {0x1AFF0, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A},
    {0x1F200, 0x1F265}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF},
    {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

bool is_ascii_alphanumeric(char32_t cp) {
  return (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
}

// Combining marks count as one column too: a pile of them on one letter
// stays as short as any other run of characters.
std::size_t display_columns(char32_t cp) { return in_ranges(kWideCharacters, cp) ? 2 : 1; }

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad;
    const std::size_t len = utf8_sequence(bytes, i, bad);
    if (len != 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad;
    const std::size_t len = utf8_sequence(bytes, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t bad;
    const std::size_t len = utf8_sequence(text, begin, bad);
    if (len == 0 || !is_unicode_whitespace(decode(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t bad;
    const std::size_t len = utf8_sequence(text, start, bad);
    if (len != end - start || !is_unicode_whitespace(decode(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_ascii_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string display_name(std::string_view name, std::size_t max_columns) {
  const std::string text = utf8_lossy(name);
  std::vector<char32_t> chars;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t bad;
    const std::size_t len = utf8_sequence(text, i, bad);
    chars.push_back(decode(text, i, len));
    i += len;
  }
  std::size_t columns = 0;
  for (std::size_t k = 0; k < chars.size(); ++k) {
    const char32_t cp = chars[k];
    // The neighbours are looked at as they came: a replaced one was no
    // letter or digit before either.
    const bool file_name_dot = cp == '.' && k > 0 && k + 1 < chars.size() && is_ascii_alphanumeric(chars[k - 1]) &&
                               is_ascii_alphanumeric(chars[k + 1]);
    if (in_ranges(kInvisibleControls, cp) || in_ranges(kSentencePunctuation, cp) || (cp == '.' && !file_name_dot)) {
      chars[k] = kReplacementCharacter;
    }
    columns += display_columns(chars[k]);
  }
  const bool cut = columns > max_columns;
  const std::size_t room = !cut ? columns : max_columns > 0 ? max_columns - 1 : 0;  // "…" takes one
  std::string shown;
  std::size_t used = 0;
  for (const char32_t cp : chars) {
    used += display_columns(cp);
    if (used > room) break;
    append_utf8(shown, cp);
  }
  if (cut) shown += "…";
  return shown;
}

std::string os_error_text(int error_number) {
  char buffer[256];
  const char* description = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace tarnwick
