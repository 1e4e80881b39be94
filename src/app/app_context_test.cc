// The configuration record: the values the shell and the packaging rely on,
// the version parser, the build-time decoded icon and the built-in front end.

#include "app/app_context.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "shell/embedded_front_end.h"
#include "tests/support/files.h"
#include "tests/support/child_process.h"

namespace tarnwick::app {
namespace {

using tarnwick::testing::read_file;

// Pins every identity, package and packaging value. A changed constant in app_context.cc must be
// mirrored here, and "1.2.14" must match the build's TARNWICK_VERSION.
TEST(AppContext, IdentityPackageAndBuildValues) {
  auto assets = shell::embedded_front_end();
  shell::AppContext context = build_app_context(assets);
  EXPECT_EQ(context.product_name, "Tarnwick");
  EXPECT_EQ(context.version_text, "1.2.14");
  EXPECT_EQ(context.identifier, "app.quorvane.desktop");
  EXPECT_EQ(context.package.name, "Tarnwick");
  EXPECT_EQ(context.package.version.major, 1u);
  EXPECT_EQ(context.package.version.minor, 2u);
  EXPECT_EQ(context.package.version.patch, 14u);
  EXPECT_EQ(context.package.version.pre_release, "");
  EXPECT_EQ(context.package.version.build, "");
  EXPECT_EQ(context.package.authors, "");
  EXPECT_EQ(context.package.description, "Quorvane 桌面版");
  EXPECT_EQ(context.package.package_name, "quorvane-desktop");

  EXPECT_EQ(context.capabilities, std::vector<std::string>{"main"});
  EXPECT_FALSE(context.security.freeze_prototype);
  EXPECT_TRUE(context.security.add_hashes_and_nonces);
  EXPECT_EQ(context.development.dev_url, "http://localhost:5176/");
  EXPECT_EQ(context.development.frontend_dist, "../dist");

  EXPECT_EQ(context.packaging.icon_files,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                                      "icons/icon.ico"}));
  for (const auto& icon : context.packaging.icon_files) {
    // Each listed icon must exist and be non-empty under the source tree, so a renamed icon fails
    // here rather than at packaging.
    EXPECT_FALSE(read_file(TARNWICK_SOURCE_DIR "/" + icon).empty()) << icon;
  }
  EXPECT_EQ(context.packaging.minimum_macos_version, "10.13");
  const auto& dmg = context.packaging.disk_image;
  EXPECT_EQ(std::vector<int>({dmg.window_width, dmg.window_height, dmg.app_x, dmg.app_y, dmg.applications_link_x,
                              dmg.applications_link_y}),
            std::vector<int>({660, 400, 180, 170, 480, 170}));
  EXPECT_EQ(context.packaging.minimum_ios_version, "15.0");
  EXPECT_EQ(context.packaging.rpm_release, "1");
  EXPECT_EQ(context.packaging.android_min_sdk, 24);

  // The record holds the same pointer that was passed in.
  EXPECT_EQ(context.assets, assets);
  ASSERT_TRUE(context.permissions);
  // Checks one command the permission set admits and one it refuses, with the same caller
  // arguments. This shows the set is neither empty nor admitting every command.
  EXPECT_TRUE(context.permissions->admits("plugin:event|listen", {true, "", "main", "main"}));
  EXPECT_FALSE(context.permissions->admits("plugin:window|close", {true, "", "main", "main"}));
}

TEST(AppContext, OneMainWindow) {
  // A null asset pointer is enough, because build_app_context only stores it.
  shell::AppContext context = build_app_context(nullptr);
  ASSERT_EQ(context.windows.size(), 1u);
  const shell::WindowConfig& w = context.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Tarnwick");
  EXPECT_EQ(w.width, 1180);
  EXPECT_EQ(w.height, 780);
  EXPECT_EQ(w.min_width, 380);
  EXPECT_EQ(w.min_height, 480);
  // No maximum size is set for the main window.
  EXPECT_FALSE(w.max_width);
  EXPECT_FALSE(w.max_height);
  EXPECT_TRUE(w.center);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations);
  EXPECT_EQ(w.title_bar_style, shell::TitleBarStyle::kOverlay);
  EXPECT_FALSE(w.hidden_title);
  EXPECT_TRUE(w.visible && w.focus && w.focusable && w.shadow);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent);
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_FALSE(w.zoom_hotkeys_enabled);
  EXPECT_FALSE(w.incognito);
}

TEST(AppContext, ContentSecurityPolicyText) {
  shell::AppContext context = build_app_context(nullptr);
  // The expected text is built from the same build macros, so it holds for whatever map domains
  // are configured.
  EXPECT_EQ(context.security.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob: https://*." TARNWICK_MAP_DOMAIN_1 " https://*." TARNWICK_MAP_DOMAIN_2
            "; "
            "connect-src 'self' http: https: ws: wss:; font-src 'self' data:");
}

TEST(AppContext, WindowIconIsTheFirstPngDecoded) {
  shell::AppContext context = build_app_context(nullptr);
  const shell::RgbaImage& icon = context.default_window_icon;
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  // 32 × 32 pixels at 4 bytes each gives 4096 bytes.
  ASSERT_EQ(icon.rgba.size(), 4096u);

  // ImageMagick's own reading of the same file.
  tarnwick::testing::ChildProcess convert(
      {"convert", TARNWICK_SOURCE_DIR "/icons/32x32.png", "-depth", "8", "rgba:-"},
      {.in = tarnwick::testing::Stream::kInherit, .err = tarnwick::testing::Stream::kInherit});
  // The convert tool must be on the path. Its raw 8-bit RGBA on standard output is compared byte
  // for byte with the build-time decoding.
  ASSERT_TRUE(convert.started());
  const std::string converted = convert.finish().out;
  const std::vector<std::uint8_t> expected(converted.begin(), converted.end());
  EXPECT_EQ(icon.rgba, expected);

  // Not blank: transparent rounded corners, an opaque middle, several colours.
  EXPECT_EQ(icon.rgba[3], 0);
  // Pixel (16, 16) starts at byte (16 × 32 + 16) × 4 = 2112, and +3 selects its alpha byte.
  EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    // Packs red, green and blue into one 24-bit value, ignoring alpha, so distinct colours can be
    // counted.
    colours.insert(icon.rgba[i] << 16 | icon.rgba[i + 1] << 8 | icon.rgba[i + 2]);
  }
  EXPECT_GT(colours.size(), 50u);
}

TEST(AppContext, BuiltInFrontEndServesItsStartPageUnderThePolicy) {
  shell::AppContext context = build_app_context(shell::embedded_front_end());
  // Serves "/" through the same function the shell uses, under the record's own policy.
  auto page = shell::serve_embedded_file(*context.assets, context.security.content_security_policy, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "text/html");
  EXPECT_NE(page->body.find("Tarnwick"), std::string::npos);
  ASSERT_TRUE(page->content_security_policy);
  std::string script_src = "script-src 'self'";
  // The served policy's script-src must list 'self' followed by every hash source of index.html,
  // in the order hash_sources returns them. Each source is also asserted to be 53 characters long.
  for (const auto& source : context.assets->hash_sources("/index.html")) {
    EXPECT_EQ(source.source.size(), 53u);
    script_src += " " + source.source;
  }
  EXPECT_NE(page->content_security_policy->find(script_src + ";"), std::string::npos);
  // Without this check, the loop above would pass with no hash sources at all.
  EXPECT_FALSE(context.assets->hash_sources("/index.html").empty());
}

TEST(SemanticVersion, Parses) {
  struct Case {
    const char* text;
    bool valid;
    std::uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  };
  // Covers the u64 limit and one past it, and leading zeros, refused in the core and the
  // pre-release but allowed in build metadata. It also covers empty parts, characters outside the
  // identifier set, a leading "v" or space, and empty text.
  const Case cases[] = {
      {"1.2.14", true, 1, 2, 14, "", ""},
      {"0.0.0", true, 0, 0, 0, "", ""},
      {"10.20.30-rc.1", true, 10, 20, 30, "rc.1", ""},
      {"1.0.0-alpha-beta.0+build.5-x", true, 1, 0, 0, "alpha-beta.0", "build.5-x"},
      {"1.0.0+001", true, 1, 0, 0, "", "001"},
      {"18446744073709551615.0.0", true, 18446744073709551615ULL, 0, 0, "", ""},
      {"18446744073709551616.0.0", false, 0, 0, 0, "", ""},
      {"1.2", false, 0, 0, 0, "", ""},
      {"1.2.3.4", false, 0, 0, 0, "", ""},
      {"01.2.3", false, 0, 0, 0, "", ""},
      {"1.2.3-01", false, 0, 0, 0, "", ""},
      {"1.2.3-", false, 0, 0, 0, "", ""},
      {"1.2.3+", false, 0, 0, 0, "", ""},
      {"1.2.3-a..b", false, 0, 0, 0, "", ""},
      {"1.2.3+a_b", false, 0, 0, 0, "", ""},
      {"v1.2.3", false, 0, 0, 0, "", ""},
      {"1.-2.3", false, 0, 0, 0, "", ""},
      {" 1.2.3", false, 0, 0, 0, "", ""},
      {"", false, 0, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto version = parse_semantic_version(c.text);
    // Stops at the first case whose validity differs from the table, naming its text.
    ASSERT_EQ(version.has_value(), c.valid) << c.text;
    if (!version) continue;
    EXPECT_EQ(version->major, c.major) << c.text;
    EXPECT_EQ(version->minor, c.minor) << c.text;
    EXPECT_EQ(version->patch, c.patch) << c.text;
    EXPECT_EQ(version->pre_release, c.pre) << c.text;
    EXPECT_EQ(version->build, c.build) << c.text;
  }
}

}  // namespace
}  // namespace tarnwick::app
