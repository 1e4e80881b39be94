// Every text the program draws itself can be drawn: inside the test desktop
// (a fresh HOME, so only fonts installed for the whole system count),
// fontconfig has a font for each of its characters. A fresh Debian has no
// font for Chinese, and GTK then draws boxes: the approval dialog's allow and
// refuse buttons can no longer be told apart.

#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_server.h"
#include "app/wiring.h"
#include "desktop/key_use_approval.h"
#include "desktop/vault_tray.h"

namespace {

using namespace tarnwick;

// The texts of the approval dialog, the tray and the failure lines, built
// from the program's own constants and text functions.
std::vector<std::pair<std::string, std::string>> shown_texts() {
  return {
      {"approval title", std::string(desktop::kApprovalTitle)},
      {"allow button", std::string(desktop::kAllowButton)},
      {"refuse button", std::string(desktop::kRefuseButton)},
      {"approval message, unknown client", desktop::approval_message(desktop::approval_reason("web-1", ""))},
      {"approval message, named client", desktop::approval_message(desktop::approval_reason("web-1", "ssh"))},
      // A line feed is shown as an escape, a name too long is cut with "…".
      {"approval message, replaced and cut client name",
       desktop::approval_message(desktop::approval_reason("web-1", "ssh\n" + std::string(60, 'x')))},
      {"tray title", std::string(desktop::kTrayTitle)},
      {"tray show item", std::string(desktop::kTrayShowLabel)},
      {"tray lock item", std::string(desktop::kTrayLockLabel)},
      {"tray quit item", std::string(desktop::kTrayQuitLabel)},
      {"start-up failure", std::string(app::kShellStartFailure)},
      {"agent start failure", agent::kAgentStartFailurePrefix},
      {"another agent", agent::kAnotherAgentRunning},
  };
}

// Whether fontconfig lists a font that has the character: what
// `fc-list ':charset=<hex>'` answers, asked in-process.
bool some_font_covers(gunichar c) {
  FcPattern* pattern = FcPatternCreate();
  FcCharSet* charset = FcCharSetCreate();
  FcCharSetAddChar(charset, c);
  FcPatternAddCharSet(pattern, FC_CHARSET, charset);
  FcObjectSet* family = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* fonts = FcFontList(nullptr, pattern, family);
  const bool covered = fonts != nullptr && fonts->nfont > 0;
  if (fonts != nullptr) FcFontSetDestroy(fonts);
  FcObjectSetDestroy(family);
  FcCharSetDestroy(charset);
  FcPatternDestroy(pattern);
  return covered;
}

TEST(ReadableTexts, AFontCoversEveryCharacterTheProgramShows) {
  for (const auto& [where, text] : shown_texts()) {
    ASSERT_TRUE(g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) << where;
    std::set<gunichar> seen;
    std::string uncovered;
    for (const char* p = text.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
      const gunichar c = g_utf8_get_char(p);
      if (!g_unichar_isgraph(c) || !seen.insert(c).second) continue;
      if (!some_font_covers(c)) uncovered.append(p, static_cast<const char*>(g_utf8_next_char(p)));
    }
    EXPECT_EQ(uncovered, "") << where << ": no installed font has these characters of \"" << text
                             << "\"; install fonts-noto-cjk or fonts-wqy-microhei";
  }
}

}  // namespace
