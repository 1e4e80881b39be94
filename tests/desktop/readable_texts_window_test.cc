// Every text the program draws itself can be drawn: inside the test desktop
// (a fresh HOME, so only fonts installed for the whole system count),
// fontconfig has a font for each of its characters. A fresh Debian has no
// font for Chinese, and GTK then draws boxes: the approval dialog's allow and
// refuse buttons can no longer be told apart.

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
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
      {"tray title", std::string(desktop::kTrayTitle)},
      {"tray show item", std::string(desktop::kTrayShowLabel)},
      {"tray lock item", std::string(desktop::kTrayLockLabel)},
      {"tray quit item", std::string(desktop::kTrayQuitLabel)},
      {"start-up failure", std::string(app::kShellStartFailure)},
      {"agent start failure", agent::kAgentStartFailurePrefix},
      {"another agent", agent::kAnotherAgentRunning},
  };
}

// Whether fontconfig lists a font that has the character.
bool some_font_covers(gunichar c) {
  char pattern[32];
  std::snprintf(pattern, sizeof pattern, ":charset=%x", c);
  const std::string command = std::string("fc-list '") + pattern + "' family";
  std::unique_ptr<FILE, decltype(&pclose)> fonts(popen(command.c_str(), "r"), pclose);
  if (!fonts) return false;
  char line[512];
  return std::fgets(line, sizeof line, fonts.get()) != nullptr;
}

TEST(ReadableTexts, AFontCoversEveryCharacterTheProgramShows) {
  for (const auto& [where, text] : shown_texts()) {
    ASSERT_TRUE(g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) << where;
    std::set<gunichar> seen;
    std::string uncovered;
    for (const char* p = text.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
      const gunichar c = g_utf8_get_char(p);
      if (!g_unichar_isgraph(c) || !seen.insert(c).second) continue;
      if (!some_font_covers(c)) uncovered += std::string(p, g_utf8_next_char(p));
    }
    EXPECT_EQ(uncovered, "") << where << ": no installed font has these characters of \"" << text
                             << "\"; install fonts-noto-cjk or fonts-wqy-microhei";
  }
}

}  // namespace
