// The program itself (its entry point over the test page of tests/window/page)
// in the private desktop: the page policy and serving, which framework
// commands the page may call, events, a second launch, closing, and start-up
// without a display. The page posts its findings to a loopback listener here.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/window/program_support.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace tarnwick::testing;

std::string window_state(const std::string& id) { return shell_output("xprop -id " + id + " _NET_WM_STATE WM_STATE"); }

TEST(ProgramWindow, PageRunsUnderThePolicyAndTheCommandAdmission) {
  ReportListener listener;
  ASSERT_TRUE(listener.listening()) << "none of the report ports is free";
  Program program;
  auto report = listener.wait_for("/report", 60s);
  ASSERT_TRUE(report) << program.error_output();
  const json& out = *report;
  ASSERT_FALSE(out.contains("failed")) << out.dump(2);

  // The start page arrives with the policy; 'self' and the script's own hash
  // are in script-src, the other directives as configured.
  const std::string csp = out["startCsp"].get<std::string>();
  const auto script_src = csp.find("script-src 'self' 'sha256-");
  ASSERT_NE(script_src, std::string::npos) << csp;
  const std::string script_directive = csp.substr(script_src, csp.find(';', script_src) - script_src);
  EXPECT_NE(script_directive.find(out["scriptHash"].get<std::string>()), std::string::npos) << csp;
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("img-src 'self' data: blob: https://*."), std::string::npos) << csp;
  EXPECT_NE(csp.find("connect-src 'self' http: https: ws: wss:"), std::string::npos) << csp;
  EXPECT_TRUE(out["startType"].get<std::string>().starts_with("text/html"));
  EXPECT_TRUE(out["scriptCsp"].is_null());
  EXPECT_TRUE(out["styleCsp"].is_null());
  EXPECT_TRUE(out["scriptType"].get<std::string>().starts_with("text/javascript"));
  EXPECT_TRUE(out["styleType"].get<std::string>().starts_with("text/css"));
  EXPECT_TRUE(out["strayIsStart"].get<bool>());
  EXPECT_EQ(out["strayCsp"], out["startCsp"]);
  EXPECT_TRUE(out["bareIsStart"].get<bool>());

  // Scripts only from the app, inline styles yes, pictures only from the
  // app, data and blob URLs and the map hosts.
  EXPECT_TRUE(out["externalLoaded"].get<bool>());
  EXPECT_TRUE(out["externalRan"].get<bool>());
  EXPECT_FALSE(out["inlineRan"].get<bool>());
  EXPECT_EQ(out["inlineStyleColor"], "rgb(1, 2, 3)");
  EXPECT_EQ(out["stylesheetColor"], "rgb(10, 20, 30)");
  EXPECT_EQ(out["dataImage"]["loaded"], true);
  EXPECT_EQ(out["dataImage"]["width"], 2);
  EXPECT_EQ(out["foreignImage"]["loaded"], false);
  EXPECT_FALSE(listener.saw("/foreign.png"));
  bool script_violation = false, image_violation = false;
  for (const auto& violation : out["violations"]) {
    const std::string directive = violation["directive"];
    script_violation |= directive.starts_with("script-src");
    image_violation |= directive == "img-src";
  }
  EXPECT_TRUE(script_violation) << out["violations"].dump();
  EXPECT_TRUE(image_violation) << out["violations"].dump();

  EXPECT_EQ(out["admitted"]["plugin:window|is_maximized"]["ok"], false);
  EXPECT_EQ(out["admitted"]["plugin:app|version"]["ok"], "1.2.14");
  EXPECT_EQ(out["admitted"]["plugin:app|name"]["ok"], "Tarnwick");
  for (const auto& [key, answer] : out["refused"].items()) {
    EXPECT_EQ(answer["err"], "Command " + key + " not allowed by ACL") << key;
  }
  EXPECT_EQ(out["refused"].size(), 7u);
  EXPECT_EQ(out["unknown"]["err"], "Command no_such_command not found");

  ASSERT_TRUE(out["listen"]["ok"].is_number()) << out["listen"].dump();
  EXPECT_EQ(out["unlisten"]["ok"], nullptr);
  const json heard = json::array(
      {{{"event", "vault-system-lock"}, {"id", out["listen"]["ok"]}, {"payload", {{"reason", "screen-lock"}}}}});
  EXPECT_EQ(out["heard"], heard);

  // The window: centred at its configured size, title cleared by the set-up.
  const std::string id = window_of(program.pid());
  ASSERT_FALSE(id.empty());
  const std::string geometry = shell_output("xdotool getwindowgeometry " + id);
  EXPECT_NE(geometry.find("Geometry: 1180x780"), std::string::npos) << geometry;
  int x = -1, y = -1;
  const auto at = geometry.find("Position: ");
  ASSERT_NE(at, std::string::npos) << geometry;
  ASSERT_EQ(std::sscanf(geometry.c_str() + at, "Position: %d,%d", &x, &y), 2) << geometry;
  // Centred on the 1600 by 1000 screen, give or take the frame the window
  // manager puts around it (title bar and borders).
  EXPECT_NEAR(x, (1600 - 1180) / 2, 12) << geometry;
  EXPECT_NEAR(y, (1000 - 780) / 2, 45) << geometry;
  EXPECT_EQ(shell_output("xprop -id " + id + " _NET_WM_NAME"), "_NET_WM_NAME(UTF8_STRING) = \n");

  // Closing the only window ends the program normally, with nothing on stderr.
  shell_output("wmctrl -i -c " + id);
  const auto status = program.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(program.error_output(), "");
}

TEST(ProgramWindow, SecondLaunchBringsAMinimisedWindowBackAndExits) {
  ReportListener listener;
  Program first;
  ASSERT_TRUE(listener.wait_for("/started", 60s)) << first.error_output();
  const std::string id = window_of(first.pid());
  ASSERT_FALSE(id.empty());
  shell_output("xdotool windowminimize " + id);
  ASSERT_TRUE(eventually([&] { return window_state(id).find("_NET_WM_STATE_HIDDEN") != std::string::npos; }))
      << window_state(id);

  Program second;
  const auto second_status = second.wait(30s);
  ASSERT_TRUE(second_status);
  EXPECT_TRUE(WIFEXITED(*second_status));
  EXPECT_EQ(WEXITSTATUS(*second_status), 0);
  EXPECT_EQ(second.error_output(), "");

  EXPECT_TRUE(eventually([&] {
    const std::string state = window_state(id);
    return state.find("_NET_WM_STATE_HIDDEN") == std::string::npos && state.find("Normal") != std::string::npos;
  })) << window_state(id);
  EXPECT_FALSE(first.wait(200ms)) << "the first instance must keep running";

  shell_output("wmctrl -i -c " + id);
  const auto status = first.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// The page's local storage outlives the program, in the data folder under
// the identifier.
TEST(ProgramWindow, PageStorageSurvivesARestart) {
  int runs[2] = {-1, -1};
  for (int& count : runs) {
    ReportListener listener;
    Program program;
    auto started = listener.wait_for("/started", 60s);
    ASSERT_TRUE(started) << program.error_output();
    count = (*started)["runs"].get<int>();
    const std::string id = window_of(program.pid());
    shell_output("wmctrl -i -c " + id);
    const auto status = program.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }
  EXPECT_EQ(runs[1], runs[0] + 1);
  const char* data_home = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data_home, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(std::string(data_home) + "/app.quorvane.desktop"));
}

TEST(ProgramWindow, WithoutADisplayStartFailsBeforeAnyWindow) {
  Program program({.with_display = false});
  const auto status = program.wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT) << *status;
  EXPECT_TRUE(program.error_output().starts_with("桌面殼層啟動失敗: ")) << program.error_output();
  EXPECT_EQ(program.error_output().back(), '\n');
}

}  // namespace
