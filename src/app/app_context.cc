/*
 * Builds the application's fixed configuration record from compile-time constants and the embedded
 * front end. The build must define both map-domain macros and the version macro, or compilation
 * stops. build_app_context fills each section of shell::AppContext in turn. The version text goes
 * through parse_semantic_version and the development address through normalize_http_url. must()
 * aborts if either constant fails to parse, so a bad build constant ends the process at start
 * instead of leaving a half-filled record. parse_number holds the digit rules that both parsers
 * share.
 */
#include "app/app_context.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#ifndef TARNWICK_MAP_DOMAIN_1
#error "TARNWICK_MAP_DOMAIN_1 comes from the build (CMake cache variable of the same name)"
#endif
#ifndef TARNWICK_MAP_DOMAIN_2
#error "TARNWICK_MAP_DOMAIN_2 comes from the build (CMake cache variable of the same name)"
#endif
#ifndef TARNWICK_VERSION
#error "TARNWICK_VERSION comes from the build (the project's version in CMakeLists.txt)"
#endif

namespace tarnwick::app {
namespace {

constexpr std::string_view kProductName = "Tarnwick";
constexpr std::string_view kVersion = TARNWICK_VERSION;
constexpr std::string_view kIdentifier = "app.quorvane.desktop";
constexpr std::string_view kDevUrl = "http://localhost:5176/";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The characters allowed in version identifiers. '.' is excluded because valid_identifiers splits
// on it before checking characters.
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// Returns true for an empty text, so every caller checks for emptiness on its own.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// A number without a leading zero (except "0" itself) that fits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  // Screens the text before from_chars. Empty text, any non-digit such as a sign, and a leading
  // zero are refused here, so "007" and "+7" fail while "0" passes.
  if (text.empty() || !all_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  // Overflow comes back as an error code: "18446744073709551615" fits in a u64, but
  // "18446744073709551616" is refused.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; in a pre-release a
// numeric identifier may not have a leading zero.
bool valid_identifiers(std::string_view text, bool pre_release) {
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    // With no further dot, substr with npos takes the rest of the text. Otherwise the part runs up
    // to the dot, so "a..b" yields an empty part and is refused.
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!is_identifier_char(c)) return false;
    }
    // Leading zeros are refused only in all-digit pre-release parts: "01" fails, while "0" and
    // "0a" pass. Build parts such as "001" skip this check.
    if (pre_release && all_digits(part) && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Parses an http(s) address into its normal written form: scheme and host in
// lower case, no default port, "/" for an empty path. Only what the
// development server's address needs.
std::optional<std::string> normalize_http_url(std::string_view text) {
  // An explicit "://" is required, so "localhost:5176" alone is refused.
  std::size_t colon = text.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  std::string scheme = lower(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(colon + 3);
  std::size_t path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  std::string_view path = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  // The port is whatever follows the last colon of the authority.
  std::size_t port_colon = authority.rfind(':');
  std::string host = lower(authority.substr(0, port_colon));
  if (host.empty() || host.find_first_of("@ ") != std::string::npos) return std::nullopt;
  std::string port;
  if (port_colon != std::string_view::npos) {
    std::string_view port_text = authority.substr(port_colon + 1);
    auto number = parse_number(port_text);
    if (!port_text.empty() && (!number || *number > 65535)) return std::nullopt;
    bool is_default = number && ((scheme == "http" && *number == 80) || (scheme == "https" && *number == 443));
    if (number && !is_default) port = ":" + std::to_string(*number);
  }
  std::string written = scheme + "://" + host + port;
  // An empty path becomes "/". A path that starts with '?' or '#' gets "/" in front of it.
  if (path.empty() || path[0] != '/') written += "/";
  written += path;
  return written;
}

// The single window the shell creates at start, loading index.html. AppContext.OneMainWindow
// checks these values one by one.
shell::WindowConfig main_window_config() {
  shell::WindowConfig window;
  window.label = "main";
  window.create = true;
  window.url = "index.html";
  window.title = std::string(kProductName);
  window.width = 1180;
  window.height = 780;
  window.min_width = 380;
  window.min_height = 480;
  window.center = true;
  window.resizable = true;
  window.maximizable = true;
  window.minimizable = true;
  window.closable = true;
  window.decorations = true;
  // The page draws its own title strip under the system's buttons.
  window.title_bar_style = shell::TitleBarStyle::kOverlay;
  window.hidden_title = false;
  window.visible = true;
  window.focus = true;
  window.focusable = true;
  window.fullscreen = false;
  window.maximized = false;
  window.transparent = false;
  window.shadow = true;
  // Dropped files stay with the page's own HTML drag and drop.
  window.drag_drop_enabled = false;
  window.zoom_hotkeys_enabled = false;
  // Keeps the page's local storage and IndexedDB across restarts.
  window.incognito = false;
  return window;
}

// Scripts only from the app itself; images also from data and blob URLs and
// the map service's image hosts; connections to any HTTP(S) or WebSocket
// server, whose address is a front-end setting.
std::string content_security_policy() {
  // The map domains are joined in by string-literal concatenation at compile time, so each macro
  // must expand to a quoted string literal. The policy is one line of directives separated by ";
  // ".
  return std::string("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; ") +
         "img-src 'self' data: blob: https://*." TARNWICK_MAP_DOMAIN_1 " https://*." TARNWICK_MAP_DOMAIN_2 "; " +
         "connect-src 'self' http: https: ws: wss:; font-src 'self' data:";
}

// Every value here is a constant that parses; a failure is a fault of the
// program itself.
template <class T>
T must(std::optional<T> value) {
  // Aborts instead of returning an error, because build_app_context has no failure path. A
  // constant that stops parsing ends the process before the shell is built.
  if (!value) std::abort();
  return std::move(*value);
}

}  // namespace

// Splits from the right. The '+' build part comes off first, because build identifiers may contain
// '-'. The first remaining '-' then starts the pre-release. So "1.0.0-alpha-beta.0+build.5-x"
// gives pre-release "alpha-beta.0" and build "build.5-x".
std::optional<shell::SemanticVersion> parse_semantic_version(std::string_view text) {
  shell::SemanticVersion version;
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(text.substr(plus + 1), false)) return std::nullopt;
    version.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    if (!valid_identifiers(text.substr(dash + 1), true)) return std::nullopt;
    version.pre_release = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  // The pointers let one loop fill major, minor and patch in order.
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto number = parse_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    // After the patch number nothing is left to read.
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return version;
}

// Fills each section from constants. assets is only stored, so the tests pass a null pointer.
shell::AppContext build_app_context(std::shared_ptr<const shell::EmbeddedFiles> assets) {
  shell::AppContext context;
  context.product_name = std::string(kProductName);
  context.version_text = std::string(kVersion);
  context.identifier = std::string(kIdentifier);

  context.package.name = std::string(kProductName);
  // Aborts via must if the build's version text is not a semantic version.
  context.package.version = must(parse_semantic_version(kVersion));
  context.package.authors = "";
  context.package.description = "Quorvane 桌面版";
  context.package.package_name = "quorvane-desktop";

  context.windows = {main_window_config()};

  context.security.content_security_policy = content_security_policy();
  context.security.freeze_prototype = false;
  context.security.add_hashes_and_nonces = true;

  context.capabilities = {"main"};

  context.development.dev_url = must(normalize_http_url(kDevUrl));
  context.development.frontend_dist = "../dist";

  context.packaging.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                                  "icons/icon.ico"};
  context.packaging.minimum_macos_version = "10.13";
  // In field order: a 660 by 400 window, the app at (180, 170) and the applications link at (480,
  // 170).
  context.packaging.disk_image = shell::DiskImageLayout{660, 400, 180, 170, 480, 170};
  context.packaging.minimum_ios_version = "15.0";
  context.packaging.rpm_release = "1";
  context.packaging.android_min_sdk = 24;

  context.default_window_icon = default_window_icon();
  context.assets = std::move(assets);
  context.permissions = shell::build_command_permissions();
  return context;
}

}  // namespace tarnwick::app
