// Which addresses count as the program's own pages, in a release build (the
// app scheme) and in a development build (the development server's origin).

#include "shell/page_origin.h"

#include <gtest/gtest.h>

namespace tarnwick::shell {
namespace {

TEST(PageOrigin, DevelopmentServerPagesAreThoseOfItsOriginOnly) {
  const PageOrigin dev = PageOrigin::dev_server("http://localhost:5176/");
  struct Case {
    const char* uri;
    bool own;
    bool navigable;
  };
  const Case cases[] = {
      {"http://localhost:5176/", true, true},
      {"http://localhost:5176/index.html#/vault", true, true},
      {"http://localhost:5176/src/main.ts?t=1", true, true},
      {"http://localhost:5176", false, false},
      {"http://localhost:51760/", false, false},
      {"http://localhost:5177/", false, false},
      {"http://localhost:5176.evil.com/", false, false},
      {"http://localhost:5176@evil.com/", false, false},
      {"http://localhost/", false, false},
      {"http://127.0.0.1:5176/", false, false},
      {"https://localhost:5176/", false, false},
      {"tarnwick://localhost/index.html", false, false},
      {"blob:http://localhost:5176/1b4f", false, true},
      {"blob:http://127.0.0.1:5176/1b4f", false, false},
      {"about:blank", false, true},
      {"javascript:alert(1)", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dev.is_own_page(c.uri), c.own) << c.uri;
    EXPECT_EQ(dev.allows_navigation(c.uri), c.navigable) << c.uri;
  }
  // A release build knows nothing of the development server.
  EXPECT_FALSE(PageOrigin::app_scheme().is_own_page("http://localhost:5176/"));
  EXPECT_FALSE(PageOrigin::app_scheme().allows_navigation("http://localhost:5176/index.html"));
}

TEST(PageOrigin, StartPagesResolveAgainstTheBaseAddress) {
  struct Case {
    PageOrigin origin;
    const char* path;
    const char* start;
  };
  const Case cases[] = {
      {PageOrigin::app_scheme(), "index.html", "tarnwick://localhost/index.html"},
      {PageOrigin::app_scheme(), "/index.html", "tarnwick://localhost/index.html"},
      {PageOrigin::app_scheme(), "//index.html", "tarnwick://localhost/index.html"},
      {PageOrigin::dev_server("http://localhost:5176/"), "index.html", "http://localhost:5176/index.html"},
      {PageOrigin::dev_server("http://localhost:5176/app/"), "index.html", "http://localhost:5176/app/index.html"},
      {PageOrigin::dev_server("http://localhost:5176/app/"), "/index.html", "http://localhost:5176/index.html"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.origin.start_uri(c.path), c.start) << c.path;
  // A server under a path still owns its whole origin.
  EXPECT_TRUE(PageOrigin::dev_server("http://localhost:5176/app/").is_own_page("http://localhost:5176/other"));
}

}  // namespace
}  // namespace tarnwick::shell
