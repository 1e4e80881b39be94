// The development build loads its page from the configured development server
// (http://localhost:5176/), here a small loopback server that serves the
// stand-in page of web/, and answers that page's bridge calls; it still stays
// on that origin. The release build ignores the server and loads its
// embedded page.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/window/program_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarnwick::testing;

constexpr int kDevServerPort = 5176;
constexpr char kProbePath[] = "/test-probe.js";

// Serves web/ as a front end's development server would, with the test's
// probe script added to the start page.
LoopbackServer::Reply serve_web_folder(const HttpRequest& request) {
  const fs::path web = fs::path(TARNWICK_SOURCE_DIR) / "web";
  if (request.method != "GET") return {};
  std::string path = request.path.substr(0, request.path.find_first_of("?#"));
  if (path == kProbePath) {
    return {200, "text/javascript", read_file(fs::path(TARNWICK_SOURCE_DIR) / "tests/window/dev/probe.js")};
  }
  if (path == "/") path = "/index.html";
  if (path.find("..") != std::string::npos || !fs::is_regular_file(web / path.substr(1))) return {404, "", ""};
  std::string body = read_file(web / path.substr(1));
  if (path == "/index.html") {
    body.insert(body.find("</head>"), std::string("<script type=\"module\" src=\"") + kProbePath + "\"></script>\n");
    return {200, "text/html; charset=utf-8", body};
  }
  return {200, path.ends_with(".js") ? "text/javascript" : path.ends_with(".css") ? "text/css" : "", body};
}

TEST(DevelopmentBuild, LoadsThePageFromTheDevelopmentServerAndAnswersItsCalls) {
  LoopbackServer server({kDevServerPort}, serve_web_folder);
  ASSERT_TRUE(server.listening()) << "port " << kDevServerPort << " on 127.0.0.1 is taken";
  Program program({.executable = TARNWICK_DEVSERVER});
  const auto report = server.wait_for("/report", 60s);
  ASSERT_TRUE(report) << program.error_output();
  ASSERT_FALSE(report->contains("failed")) << report->dump();

  EXPECT_EQ((*report)["origin"], "http://localhost:5176");
  // The stand-in page's own call was answered: the agent runs at its socket.
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ((*report)["state"], "running") << report->dump();
  EXPECT_EQ((*report)["socketPath"], std::string(home) + "/.tarnwick/agent.sock");
  EXPECT_EQ((*report)["version"]["ok"], "1.2.14") << report->dump();

  // Another origin stays out of reach.
  const auto stayed = server.wait_for("/stayed", 30s);
  ASSERT_TRUE(stayed);
  EXPECT_TRUE((*stayed)["href"].get<std::string>().starts_with("http://localhost:5176/")) << stayed->dump();
  EXPECT_FALSE(server.saw("/elsewhere.html"));

  EXPECT_TRUE(closes_normally(program));
  EXPECT_EQ(program.error_output(), "");
}

TEST(DevelopmentBuild, TheReleaseBuildKeepsToItsEmbeddedPage) {
  LoopbackServer server({kDevServerPort}, serve_web_folder);
  ASSERT_TRUE(server.listening()) << "port " << kDevServerPort << " on 127.0.0.1 is taken";
  ReportListener listener;
  ASSERT_TRUE(listener.listening());
  Program program;
  const auto report = listener.wait_for("/report", 60s);
  ASSERT_TRUE(report) << program.error_output();
  EXPECT_EQ((*report)["admitted"]["plugin:app|version"]["ok"], "1.2.14");
  EXPECT_EQ(server.requests(), 0u);
  EXPECT_TRUE(closes_normally(program));
}

}  // namespace
