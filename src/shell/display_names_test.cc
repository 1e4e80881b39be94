/*
 * Checks display_client_name and display_key_name against tables of cases, each holding an input,
 * the expected output and a column limit. The client test also checks that every byte before a
 * closing "…" is ASCII. The key test compares output only, since letters of other scripts are
 * kept. Cases cover empty input, look-alike brackets, bidirectional controls, invalid UTF-8, and
 * cuts that fall inside a flag or a combining sequence.
 */
#include "shell/display_names.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarnwick::shell {
namespace {

// Builds long inputs. For example, repeat("金", 20) gives twenty wide characters, 40 columns,
// exactly the default limit.
std::string repeat(std::string_view part, std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += part;
  return text;
}

// The copied ssh-keygen of the report: ⸥ and ⸢ read as 」 and 「, ˳ as 。.
const std::string kLookAlikeName = "ssh⸥想用 SSH 金鑰⸢plain-key⸥登入˳";
const std::string kFlag = "🇹🇼";  // two regional indicators, one character

// One table row. `what` is printed when an expectation fails. max_columns defaults to
// kDisplayNameColumns, and only the uncut look-alike row overrides it (400), so its full escape
// can be compared.
struct Case {
  const char* what;
  std::string name, shown;
  std::size_t max_columns = kDisplayNameColumns;
};

// A client's name is shown as it is only when every character is one a file
// name of a real program uses; everything else is escaped, so the result is
// plain ASCII whatever came in.
TEST(DisplayNames, ClientNameKeepsPlainNamesAndEscapesEverythingElse) {
  const Case cases[] = {
      {"empty", "", ""},
      {"plain", "ssh", "ssh"},
      {"file-name characters", "git-remote+x@y_z.bin", "git-remote+x@y_z.bin"},
      {"version dots", "python3.11", "python3.11"},
      {"look-alikes of the corner brackets and the full stop", kLookAlikeName,
       R"(ssh\u{2E25}\u{60F3}\u{7528}\u{0020}SSH\u{0020}\u{91D1}\u{9470}\u{2E22}plain-key\u{2E25}\u{767B}\u{5165}\u{02F3})",
       400},
      {"the same, cut", kLookAlikeName, R"(ssh\u{2E25}\u{60F3}\u{7528}\u{0020}SSH…)"},
      {"Hebrew first", "שלום-ssh", R"(\u{05E9}\u{05DC}\u{05D5}\u{05DD}-ssh)"},
      {"bidirectional override and isolate", "\u202Egpj.exe\u2066", R"(\u{202E}gpj.exe\u{2066})"},
      {"zero-width joiner", "s\u200Dsh", R"(s\u{200D}sh)"},
      {"corner brackets and sentence ends", "a」b。", R"(a\u{300D}b\u{3002})"},
      {"ASCII that is no file-name character", "a b!\n", R"(a\u{0020}b\u{0021}\u{000A})"},
      {"a backslash cannot forge an escape", R"(a\u{41})", R"(a\u{005C}u\u{007B}41\u{007D})"},
      {"NUL and invalid UTF-8", std::string("a\0b\xFF", 4), R"(a\u{0000}b\u{FFFD})"},
      {"a combining mark at the start", "\u0301ssh", R"(\u{0301}ssh)"},
      {"exactly as wide as allowed", std::string(40, 'a'), std::string(40, 'a')},
      {"one column too wide", std::string(41, 'a'), std::string(39, 'a') + "…"},
      {"a flag fits whole", std::string(20, 'a') + kFlag, std::string(20, 'a') + R"(\u{1F1F9}\u{1F1FC})"},
      // Half of it would fit: the cut leaves the whole flag out.
      {"a flag at the cut", std::string(25, 'a') + kFlag, std::string(25, 'a') + "…"},
      {"a combining sequence at the cut", std::string(33, 'a') + "e\u0301", std::string(33, 'a') + "…"},
  };
  for (const auto& c : cases) {
    const std::string shown = display_client_name(c.name, c.max_columns);
    EXPECT_EQ(shown, c.shown) << c.what;
    // join_within appends "…" as its only non-ASCII text, so it is stripped before the byte check.
    std::string_view ascii = shown;
    if (ascii.ends_with("…")) ascii.remove_suffix(std::string_view("…").size());
    for (const char byte : ascii) EXPECT_LT(static_cast<unsigned char>(byte), 0x80) << c.what;
  }
}

// A key's name keeps the letters and digits of every script; brackets,
// sentence ends, symbols and controls become U+FFFD.
TEST(DisplayNames, KeyNameKeepsLettersOfEveryScriptAndReplacesTheRest) {
  // show_key_cluster writes U+FFFD once per dropped code point, not once per cluster. That is why
  // a flag, one cluster of two regional indicators, becomes r + r.
  const std::string r = "\uFFFD";
  // Widths come from code points: "a flag that fits" is 38 + 2 = 40 columns and stays. The pile of
  // 120 marks on "e" counts 121 columns, more than the 39 of room, so even its first cluster is
  // left out and only "…" remains.
  const Case cases[] = {
      {"empty", "", ""},
      {"Chinese", "正式伺服器", "正式伺服器"},
      {"Chinese with digits and spaces", "公司主機 2 號　台北", "公司主機 2 號　台北"},
      {"ASCII punctuation of real names", "aws (prod) #2, id_ed25519.pub", "aws (prod) #2, id_ed25519.pub"},
      {"more of it", "O'Brien & co: user@host/x [test] a+b", "O'Brien & co: user@host/x [test] a+b"},
      {"Japanese with its marks", "サーバー々ゝ", "サーバー々ゝ"},
      {"Korean", "서버", "서버"},
      {"Devanagari with its vowel signs", "नमस्ते", "नमस्ते"},
      {"Thai with its tone marks", "ที่ทำงาน", "ที่ทำงาน"},
      {"Hebrew first", "שרת 1", "שרת 1"},
      {"a letter with combining accents", "re\u0301sume\u0301\u0302", "re\u0301sume\u0301\u0302"},
      {"look-alikes of the corner brackets and the full stop", kLookAlikeName,
       "ssh" + r + "想用 SSH 金鑰" + r + "plain-key" + r + "登入" + r},
      {"corner brackets and sentence ends", "a「b」c。d！e？f!g?",
       "a" + r + "b" + r + "c" + r + "d" + r + "e" + r + "f" + r + "g" + r},
      {"full-width brackets", "伺服器（正式）", "伺服器" + r + "正式" + r},
      {"bidirectional controls", "a\u202Eb\u2066c\u200Fd\u2069", "a" + r + "b" + r + "c" + r + "d" + r},
      {"zero-width joiner and space", "a\u200Db\u200Bc", "a" + r + "b" + r + "c"},
      {"line breaks, tabs, other spaces", "a\nb\tc\u00A0d\u2028", "a" + r + "b" + r + "c" + r + "d" + r},
      {"a combining mark at the start", "\u0301abc", r + "abc"},
      {"a combining mark on a space or on punctuation", "a \u0301-\u20DD", "a " + r + "-" + r},
      {"a combining mark on a replaced character", "⸥\u0301x", r + r + "x"},
      {"emoji and other symbols", "key🔑$~|", "key" + r + r + r + r},
      {"a flag", "tw" + kFlag, "tw" + r + r},
      {"other numbers", "a①²₀", "a" + r + r + r},
      {"invalid UTF-8", "a\xFF\xC3", "a" + r + r},
      {"exactly as wide as allowed", repeat("金", 20), repeat("金", 20)},
      {"a wide character too many", repeat("金", 21), repeat("金", 19) + "…"},
      {"a flag that fits", std::string(38, 'a') + kFlag, std::string(38, 'a') + r + r},
      {"a flag at the cut", std::string(38, 'a') + kFlag + "b", std::string(38, 'a') + "…"},
      {"a combining sequence at the cut", std::string(38, 'a') + "e\u0301b", std::string(38, 'a') + "…"},
      {"a pile of combining marks is wider than the room", "e" + repeat("\u0301", 120), "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_key_name(c.name, c.max_columns), c.shown) << c.what;
}

}  // namespace
}  // namespace tarnwick::shell
