// Serving over a stand-in file set: the path fallbacks, the content types and
// how the page policy is put together from the configured one.

#include <gtest/gtest.h>

#include <map>

#include "shell/embedded_files.h"

namespace tarnwick::shell {
namespace {

// Serves from in-memory maps with exact key lookup. hash_sources returns the script list followed
// by the page's own sources, the order page_policy appends them in.
class FakeFiles : public EmbeddedFiles {
 public:
  FakeFiles(std::map<std::string, std::string> files, std::vector<CspHashSource> scripts,
            std::map<std::string, std::vector<CspHashSource>> pages = {})
      : files_(std::move(files)), scripts_(std::move(scripts)), pages_(std::move(pages)) {}

  std::optional<std::string> get(std::string_view path) const override {
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  // Listing plays no part in serving, so it stays empty.
  std::vector<std::pair<std::string_view, ByteView>> list() const override { return {}; }
  std::vector<CspHashSource> hash_sources(std::string_view page) const override {
    auto sources = scripts_;
    if (auto it = pages_.find(std::string(page)); it != pages_.end()) {
      sources.insert(sources.end(), it->second.begin(), it->second.end());
    }
    return sources;
  }

 private:
  std::map<std::string, std::string> files_;
  std::vector<CspHashSource> scripts_;
  std::map<std::string, std::vector<CspHashSource>> pages_;
};

// Only the kind and order of these sources are checked by the assertions.
const CspHashSource kScriptA{CspDirectiveKind::kScript, "'sha256-A'"};
const CspHashSource kScriptB{CspDirectiveKind::kScript, "'sha256-B'"};
const CspHashSource kStyleC{CspDirectiveKind::kStyle, "'sha256-C'"};

// Every case must resolve, because "/index.html" exists to catch misses.
TEST(ServeEmbeddedFile, FindsTheFileThroughTheFallbacks) {
  FakeFiles files({{"/index.html", "start"},
                   {"/about.html", "about"},
                   {"/guide/index.html", "guide"},
                   {"/a b.js", "spaced"},
                   {"/%zz", "literal percent"},
                   {"/100%", "trailing percent"},
                   {"/logo.SVG", "<svg/>"},
                   {"/data.json", "{}"},
                   {"/font.woff2", "w"},
                   {"/mod.wasm", "m"},
                   {"/icon.ico", "i"},
                   {"/README", "r"}},
                  {});
  struct Case {
    const char* url_path;
    const char* body;
    const char* content_type;
  };
  // "/about.htm" has no file of its own, nor any ".htm.html" or ".htm/index.html", so it reaches
  // the start page. "//" loses one trailing and one leading slash, leaving key "/", which also
  // ends on "/index.html". "%zz" and a trailing '%' stay literal.
  const Case cases[] = {
      {"", "start", "text/html"},
      {"/", "start", "text/html"},
      {"//", "start", "text/html"},
      {"/about", "about", "text/html"},
      {"/about/", "about", "text/html"},
      {"/guide", "guide", "text/html"},
      {"/guide/", "guide", "text/html"},
      {"/a%20b.js", "spaced", "text/javascript"},
      {"/a b.js", "spaced", "text/javascript"},
      {"/%zz", "literal percent", "application/octet-stream"},
      {"/100%", "trailing percent", "application/octet-stream"},
      {"/logo.SVG", "<svg/>", "image/svg+xml"},
      {"/data.json", "{}", "application/json"},
      {"/font.woff2", "w", "font/woff2"},
      {"/mod.wasm", "m", "application/wasm"},
      {"/icon.ico", "i", "image/vnd.microsoft.icon"},
      {"/README", "r", "application/octet-stream"},
      {"/nowhere/at/all", "start", "text/html"},
      {"/about.html/", "about", "text/html"},
      {"/about.htm", "start", "text/html"},
  };
  for (const auto& c : cases) {
    auto served = serve_embedded_file(files, "default-src 'self'", c.url_path);
    ASSERT_TRUE(served) << c.url_path;
    EXPECT_EQ(served->body, c.body) << c.url_path;
    EXPECT_EQ(served->content_type, c.content_type) << c.url_path;
    // A policy is attached exactly to HTML answers, including fallbacks to the start page.
    EXPECT_EQ(served->content_security_policy.has_value(), served->content_type == "text/html") << c.url_path;
  }
}

// With no "/index.html" nothing catches a miss, yet "/other" still finds "/other.html".
TEST(ServeEmbeddedFile, NothingWithoutAStartPage) {
  FakeFiles files({{"/other.html", "x"}}, {});
  EXPECT_FALSE(serve_embedded_file(files, "", "/"));
  EXPECT_FALSE(serve_embedded_file(files, "", "/missing"));
  EXPECT_TRUE(serve_embedded_file(files, "", "/other"));
}

TEST(ServeEmbeddedFile, PagePolicyGainsSelfAndTheHashSources) {
  struct Case {
    const char* policy;
    std::vector<CspHashSource> scripts;
    std::vector<CspHashSource> page;
    const char* expected;
  };
  // In the third case script-src lacks 'self', so it is appended after the existing source, and a
  // style-src directive is created at the end.
  const Case cases[] = {
      {"default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'",
       {kScriptA, kScriptB},
       {},
       "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self' 'unsafe-inline'"},
      // No hashes: the policy goes out as configured.
      {"default-src 'self'; script-src 'self'", {}, {}, "default-src 'self'; script-src 'self'"},
      // 'self' comes first when the directive lacks it; a missing directive is added.
      {"script-src https://cdn.example",
       {kScriptA},
       {kStyleC},
       "script-src https://cdn.example 'self' 'sha256-A'; style-src 'self' 'sha256-C'"},
      // Directive names are matched without regard to case; spacing is normalised.
      {"  default-src   'self' ;;SCRIPT-SRC 'self'\t; ",
       {kScriptA},
       {},
       "default-src 'self'; SCRIPT-SRC 'self' 'sha256-A'"},
      // The page's own inline sources follow the script list, each in its directive.
      {"script-src 'self'; style-src 'unsafe-inline'",
       {kScriptA},
       {kScriptB, kStyleC},
       "script-src 'self' 'sha256-A' 'sha256-B'; style-src 'unsafe-inline' 'self' 'sha256-C'"},
  };
  for (const auto& c : cases) {
    // The page hashes are keyed "/index.html" because "/" resolves to that candidate, and the
    // policy is built for it.
    FakeFiles files({{"/index.html", "<p>"}, {"/app.js", "js"}}, c.scripts, {{"/index.html", c.page}});
    auto page = serve_embedded_file(files, c.policy, "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->content_security_policy, c.expected) << c.policy;
    // A script file gets no policy whatever hashes exist.
    EXPECT_FALSE(serve_embedded_file(files, c.policy, "/app.js")->content_security_policy);
  }
}

}  // namespace
}  // namespace tarnwick::shell
