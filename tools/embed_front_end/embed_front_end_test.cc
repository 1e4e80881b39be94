// The generator run over testdata/dist (a start page, a second page, a nested
// page with inline script and style, two scripts, a stylesheet and a binary
// file), read back through the embedded files object and the scheme serving.

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/embedded_front_end.h"
#include "tools/embed_front_end/html_inline.h"
#include "tests/support/temp_folder.h"
#include "tools/embed_front_end/perfect_hash.h"
#include "tests/support/files.h"
#include "tests/support/child_process.h"

namespace tarnwick::shell {
namespace {

const std::filesystem::path kDist = TARNWICK_SOURCE_DIR "/tools/embed_front_end/testdata/dist";

const char* const kFixtureFiles[] = {"/assets/app.js",    "/assets/chunks/lazy part.js",
                                     "/assets/style.css", "/docs/index.html",
                                     "/favicon.png",      "/help.html",
                                     "/index.html"};

using tarnwick::testing::read_file;

// The hash source as OpenSSL's own tools give it.
std::string openssl_hash_source(const std::string& bytes) {
  char name[] = "/tmp/embed-hash-XXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  std::string command = std::string("openssl dgst -sha256 -binary '") + name + "' | base64";
  std::string out = tarnwick::testing::shell_output(command);
  unlink(name);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return "'sha256-" + out + "'";
}

std::string sources_of(const std::vector<CspHashSource>& sources, CspDirectiveKind kind) {
  std::string text;
  for (const auto& s : sources) {
    if (s.kind == kind) text += " " + s.source;
  }
  return text;
}

constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https://*.example.org https://*.example.net; "
    "connect-src 'self' http: https: ws: wss:; font-src 'self' data:";

TEST(EmbeddedFrontEnd, GetReturnsEachFileExactlyAndNothingForOtherKeys) {
  auto files = embedded_front_end();
  for (const char* path : kFixtureFiles) {
    auto body = files->get(path);
    ASSERT_TRUE(body) << path;
    EXPECT_EQ(*body, read_file(kDist.string() + path)) << path;
    EXPECT_EQ(files->get(path), body) << "decompressed again, same bytes: " << path;
  }
  for (const char* missing : {"", "/", "index.html", "/INDEX.html", "/index.htm", "/index.html/", "/assets",
                              "/assets/app.js ", "/assets/chunks/lazy%20part.js", "/docs", "/nope"}) {
    EXPECT_FALSE(files->get(missing)) << missing;
  }
}

TEST(EmbeddedFrontEnd, ListHoldsEveryFileAsABrotliStream) {
  auto entries = embedded_front_end()->list();
  ASSERT_EQ(entries.size(), std::size(kFixtureFiles));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [path, compressed] = entries[i];
    EXPECT_EQ(path, kFixtureFiles[i]);
    std::string raw = read_file(kDist.string() + std::string(path));
    std::string out(raw.size() + 16, '\0');
    std::size_t size = out.size();
    ASSERT_EQ(BrotliDecoderDecompress(compressed.size(), compressed.data(), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())),
              BROTLI_DECODER_RESULT_SUCCESS)
        << path;
    out.resize(size);
    EXPECT_EQ(out, raw) << path;
    EXPECT_NE(as_text(compressed), raw) << path;
  }
}

TEST(EmbeddedFrontEnd, ScriptHashesMatchOpensslSortedAndPagesAddTheirInlineSources) {
  auto files = embedded_front_end();
  std::vector<std::string> expected = {openssl_hash_source(read_file(kDist / "assets/app.js")),
                                       openssl_hash_source(read_file(kDist / "assets/chunks/lazy part.js"))};
  std::sort(expected.begin(), expected.end());

  auto plain = files->hash_sources("/index.html");
  ASSERT_EQ(plain.size(), 2u);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(plain[i].kind, CspDirectiveKind::kScript);
    EXPECT_EQ(plain[i].source.size(), 53u);
    EXPECT_EQ(plain[i].source, expected[i]);
  }
  EXPECT_EQ(files->hash_sources("/no/such/page").size(), 2u);

  // docs/index.html: a commented-out script and a script with src add
  // nothing; the style element and the inline script do, in page order.
  auto docs = files->hash_sources("/docs/index.html");
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs[2].kind, CspDirectiveKind::kStyle);
  EXPECT_EQ(docs[2].source, openssl_hash_source("body { color: #123; }"));
  EXPECT_EQ(docs[3].kind, CspDirectiveKind::kScript);
  EXPECT_EQ(docs[3].source, openssl_hash_source("window.answer = 42;"));
}

TEST(EmbeddedFrontEnd, ServesWithFallbacksContentTypesAndPagePolicy) {
  auto files = embedded_front_end();
  struct Case {
    const char* url_path;
    const char* file;
    const char* content_type;
  };
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/%69ndex.html", "/index.html", "text/html"},
      {"/no/such/page", "/index.html", "text/html"},
      {"/assets/missing.js", "/index.html", "text/html"},
      {"/help", "/help.html", "text/html"},
      {"/help/", "/help.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets/app.js", "/assets/app.js", "text/javascript"},
      {"/assets/chunks/lazy%20part.js", "/assets/chunks/lazy part.js", "text/javascript"},
      {"/assets/style.css", "/assets/style.css", "text/css"},
      {"/favicon.png", "/favicon.png", "image/png"},
  };
  for (const auto& c : cases) {
    auto served = serve_embedded_file(*files, kPolicy, c.url_path);
    ASSERT_TRUE(served) << c.url_path;
    EXPECT_EQ(served->body, read_file(kDist.string() + c.file)) << c.url_path;
    EXPECT_EQ(served->content_type, c.content_type) << c.url_path;
    EXPECT_EQ(served->content_security_policy.has_value(), std::string_view(c.content_type) == "text/html")
        << c.url_path;
  }

  const std::string scripts = sources_of(files->hash_sources("/index.html"), CspDirectiveKind::kScript);
  EXPECT_EQ(serve_embedded_file(*files, kPolicy, "/")->content_security_policy,
            "default-src 'self'; script-src 'self'" + scripts +
                "; style-src 'self' 'unsafe-inline'; "
                "img-src 'self' data: blob: https://*.example.org https://*.example.net; "
                "connect-src 'self' http: https: ws: wss:; font-src 'self' data:");

  auto docs = files->hash_sources("/docs/index.html");
  EXPECT_EQ(serve_embedded_file(*files, kPolicy, "/docs")->content_security_policy,
            "default-src 'self'; script-src 'self'" + sources_of(docs, CspDirectiveKind::kScript) +
                "; style-src 'self' 'unsafe-inline'" + sources_of(docs, CspDirectiveKind::kStyle) +
                "; img-src 'self' data: blob: https://*.example.org https://*.example.net; "
                "connect-src 'self' http: https: ws: wss:; font-src 'self' data:");
}

// Runs the generator itself; returns its exit status.
int run_generator(const std::string& dist, const std::string& output) {
  return tarnwick::testing::run_command({TARNWICK_BINARY_DIR "/tools/embed_front_end/embed_front_end", dist, output},
                                        {.in = tarnwick::testing::Stream::kInherit,
                                         .out = tarnwick::testing::Stream::kInherit,
                                         .err = tarnwick::testing::Stream::kNull})
      .exit_code();
}

TEST(EmbedFrontEndTool, RefusesAFolderWithoutStartPageAndWritesTheSameOutputTwice) {
  const tarnwick::testing::TempFolder folder("embed-dist");
  const std::string dist = folder / "dist";
  std::filesystem::create_directories(dist + "/assets");
  std::ofstream(dist + "/assets/a.js") << "1;";
  EXPECT_NE(run_generator(dist, folder / "none.cc"), 0);
  EXPECT_FALSE(std::filesystem::exists(folder / "none.cc"));
  EXPECT_NE(run_generator(folder / "missing", folder / "none.cc"), 0);

  std::ofstream(dist + "/index.html") << "<p>";
  ASSERT_EQ(run_generator(dist, folder / "one.cc"), 0);
  ASSERT_EQ(run_generator(dist, folder / "two.cc"), 0);
  std::string one = read_file(folder / "one.cc");
  EXPECT_NE(one.find("\"/index.html\""), std::string::npos);
  EXPECT_EQ(one, read_file(folder / "two.cc"));
}

TEST(PerfectHash, EveryKeyFindsItsOwnSlot) {
  for (std::size_t count : {1u, 2u, 13u, 100u, 2000u}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < count; ++i) keys.push_back("/assets/chunk-" + std::to_string(i * 7919) + ".js");
    PerfectHash hash = build_perfect_hash(keys);
    ASSERT_GE(hash.slots.size(), count);
    auto lookup = [&](std::string_view key) {
      std::uint32_t seed = hash.buckets[embedded_key_hash(0, key) % hash.buckets.size()];
      return hash.slots[embedded_key_hash(seed, key) % hash.slots.size()];
    };
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(lookup(keys[i]), i) << count << " " << keys[i];
    for (std::size_t i = 0; i < 50; ++i) {
      std::uint32_t slot = lookup("/not/a/key/" + std::to_string(i));
      EXPECT_TRUE(slot == kNoEmbeddedEntry || slot < count);
    }
  }
}

TEST(HtmlInline, FindsInlineScriptsAndStylesOnly) {
  struct Case {
    const char* html;
    std::vector<InlineElement> expected;
  };
  const Case cases[] = {
      {"<p>no scripts</p>", {}},
      {"<script src=\"a.js\"></script>", {}},
      {"<script type=module src='a.js' defer></script><script>x()</script>", {{true, "x()"}}},
      {"<SCRIPT>a</SCRIPT><Style>b</sTyLe>", {{true, "a"}, {false, "b"}}},
      {"<script data-x=\">src\">y</script>", {{true, "y"}}},
      {"<!-- <script>no</script> --><style>\n p{}\n</style>", {{false, "\n p{}\n"}}},
      {"<scripts>no</scripts><stylesheet>", {}},
      {"<script>if (a < b) c();</script>", {{true, "if (a < b) c();"}}},
      {"<script>unterminated", {{true, "unterminated"}}},
  };
  for (const auto& c : cases) {
    auto found = find_inline_elements(c.html);
    ASSERT_EQ(found.size(), c.expected.size()) << c.html;
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].script, c.expected[i].script) << c.html;
      EXPECT_EQ(found[i].content, c.expected[i].content) << c.html;
    }
  }
}

}  // namespace
}  // namespace tarnwick::shell
