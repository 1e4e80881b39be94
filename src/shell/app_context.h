#pragma once
// AppContext: everything the shell needs to know about the application, fixed
// at build time and built once by build_app_context (src/app). The shell owns
// it from then on and never changes it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/command_permissions.h"
#include "shell/embedded_files.h"

namespace tarnwick::shell {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // empty when none
  std::string build;        // empty when none
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

enum class TitleBarStyle { kVisible, kTransparent, kOverlay };

struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;  // a path inside the embedded files
  std::string title;
  int width = 800, height = 600;
  std::optional<int> min_width, min_height, max_width, max_height;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true;
  TitleBarStyle title_bar_style = TitleBarStyle::kVisible;
  bool hidden_title = false;
  bool visible = true;
  bool focus = true, focusable = true;
  bool fullscreen = false, maximized = false;
  bool transparent = false;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
};

struct DevelopmentConfig {
  std::string dev_url;        // parsed at build: "http://localhost:5176/"
  std::string frontend_dist;  // "../dist"
  // Set by development builds only: the windows load their pages from
  // dev_url instead of the embedded files, and the bridge answers that origin.
  bool use_dev_server = false;
};

struct DiskImageLayout {
  int window_width, window_height;
  int app_x, app_y;
  int applications_link_x, applications_link_y;
};

struct PackagingConfig {
  std::vector<std::string> icon_files;
  std::string minimum_macos_version;
  DiskImageLayout disk_image;
  std::string minimum_ios_version;
  std::string rpm_release;
  int android_min_sdk;
};

struct SecurityConfig {
  std::string content_security_policy;
  bool freeze_prototype = false;
  bool add_hashes_and_nonces = true;
};

struct RgbaImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // four bytes a pixel, rows top to bottom
};

struct AppContext {
  std::string product_name;
  std::string version_text;
  std::string identifier;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  std::vector<std::string> capabilities;
  DevelopmentConfig development;
  PackagingConfig packaging;
  RgbaImage default_window_icon;
  std::shared_ptr<const EmbeddedFiles> assets;
  std::shared_ptr<const CommandPermissions> permissions;
};

}  // namespace tarnwick::shell
