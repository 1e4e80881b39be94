/*
 * Builds the framework's permission manifests in code and resolves the app's single capability
 * against them into a PermissionTable. The manifests are: one allow and one deny permission per
 * command of each core group, a "core" manifest whose default set names each group's default set,
 * and the dialog plug-in. build_command_permissions sends each capability reference through
 * collect_permissions, which expands default sets recursively. It files every allowed or denied
 * command under a "plugin:<group>|<command>" key, together with the capability's window and
 * webview patterns. admits then refuses a call if any denied entry matches its origin, and
 * otherwise accepts it only if an allowed entry matches.
 */
#include "shell/command_permissions.h"

#include <fnmatch.h>

#include <span>

namespace tarnwick::shell {
namespace {

using Names = std::span<const std::string_view>;

// A core command group: every command gets an "allow-" and a "deny-"
// permission; the default set holds the allow permissions of `defaults`, in
// that order. `others` are the group's remaining commands.
struct CoreGroup {
  // The manifest key, such as "core:window"; command_key drops the "core:" part when it builds
  // command keys.
  std::string_view key;
  // Commands whose allow permission joins the group's default set, which is all the main
  // capability reaches.
  Names defaults;
  // Commands with permissions but outside the default set; under the main capability they have no
  // allowed entry and are refused.
  Names others;
};

// The order of each list is the order of the default set's members, and so the order in which
// entries are resolved.
constexpr std::string_view kAppDefaults[] = {"version",           "name",
                                             "framework_version", "identifier",
                                             "bundle_type",       "register_listener",
                                             "remove_listener",   "supports_multiple_windows"};
constexpr std::string_view kAppOthers[] = {
    "app_hide",          "app_show",      "default_window_icon", "exit", "fetch_data_store_identifiers",
    "remove_data_store", "set_app_theme", "set_dock_visibility"};

constexpr std::string_view kEventDefaults[] = {"listen", "unlisten", "emit", "emit_to"};

constexpr std::string_view kImageDefaults[] = {"new", "from_bytes", "from_path", "rgba", "size"};

constexpr std::string_view kMenuDefaults[] = {"new",
                                              "append",
                                              "prepend",
                                              "insert",
                                              "remove",
                                              "remove_at",
                                              "items",
                                              "get",
                                              "popup",
                                              "create_default",
                                              "set_as_app_menu",
                                              "set_as_window_menu",
                                              "text",
                                              "set_text",
                                              "is_enabled",
                                              "set_enabled",
                                              "set_accelerator",
                                              "set_as_windows_menu_for_nsapp",
                                              "set_as_help_menu_for_nsapp",
                                              "is_checked",
                                              "set_checked",
                                              "set_icon"};

constexpr std::string_view kPathDefaults[] = {"resolve_directory", "resolve", "normalize", "join",
                                              "dirname",           "extname", "basename",  "is_absolute"};

constexpr std::string_view kResourcesDefaults[] = {"close"};

constexpr std::string_view kTrayDefaults[] = {"new",
                                              "get_by_id",
                                              "remove_by_id",
                                              "set_icon",
                                              "set_menu",
                                              "set_tooltip",
                                              "set_title",
                                              "set_visible",
                                              "set_temp_dir_path",
                                              "set_icon_as_template",
                                              "set_icon_with_as_template",
                                              "set_show_menu_on_left_click"};

constexpr std::string_view kWebviewDefaults[] = {"get_all_webviews", "webview_position", "webview_size",
                                                 "internal_toggle_devtools"};
constexpr std::string_view kWebviewOthers[] = {"clear_all_browsing_data",
                                               "create_webview",
                                               "create_webview_window",
                                               "print",
                                               "reparent",
                                               "set_webview_auto_resize",
                                               "set_webview_background_color",
                                               "set_webview_focus",
                                               "set_webview_position",
                                               "set_webview_size",
                                               "set_webview_zoom",
                                               "webview_close",
                                               "webview_hide",
                                               "webview_show"};

constexpr std::string_view kWindowDefaults[] = {"get_all_windows",    "scale_factor",
                                                "inner_position",     "outer_position",
                                                "inner_size",         "outer_size",
                                                "is_fullscreen",      "is_minimized",
                                                "is_maximized",       "is_focused",
                                                "is_decorated",       "is_resizable",
                                                "is_maximizable",     "is_minimizable",
                                                "is_closable",        "is_visible",
                                                "is_enabled",         "title",
                                                "current_monitor",    "primary_monitor",
                                                "monitor_from_point", "available_monitors",
                                                "cursor_position",    "theme",
                                                "is_always_on_top",   "activity_name",
                                                "scene_identifier",   "internal_toggle_maximize"};
// None of these joins a default set, so a page calling close, set_size or show on a window is
// refused by admits.
constexpr std::string_view kWindowOthers[] = {
    "center",
    "close",
    "create",
    "destroy",
    "hide",
    "maximize",
    "minimize",
    "request_user_attention",
    "set_always_on_bottom",
    "set_always_on_top",
    "set_background_color",
    "set_badge_count",
    "set_badge_label",
    "set_closable",
    "set_content_protected",
    "set_cursor_grab",
    "set_cursor_icon",
    "set_cursor_position",
    "set_cursor_visible",
    "set_decorations",
    "set_effects",
    "set_enabled",
    "set_focus",
    "set_focusable",
    "set_fullscreen",
    "set_fullscreen_on_monitor",
    "set_icon",
    "set_ignore_cursor_events",
    "set_max_size",
    "set_maximizable",
    "set_min_size",
    "set_minimizable",
    "set_overlay_icon",
    "set_position",
    "set_progress_bar",
    "set_resizable",
    "set_shadow",
    "set_simple_fullscreen",
    "set_size",
    "set_size_constraints",
    "set_skip_taskbar",
    "set_theme",
    "set_title",
    "set_title_bar_style",
    "set_visible_on_all_workspaces",
    "show",
    "start_dragging",
    "start_resize_dragging",
    "toggle_maximize",
    "unmaximize",
    "unminimize",
};

// In the order of the "core" default set, which is also the order in which
// the capability's entries are resolved.
const CoreGroup kCoreGroups[] = {
    {"core:path", kPathDefaults, {}},
    {"core:event", kEventDefaults, {}},
    {"core:window", kWindowDefaults, kWindowOthers},
    {"core:webview", kWebviewDefaults, kWebviewOthers},
    {"core:app", kAppDefaults, kAppOthers},
    {"core:image", kImageDefaults, {}},
    {"core:resources", kResourcesDefaults, {}},
    {"core:menu", kMenuDefaults, {}},
    {"core:tray", kTrayDefaults, {}},
};

// The manifests in the order the framework keeps them.
constexpr std::string_view kManifestOrder[] = {"core",         "core:app",    "core:event",     "core:image",
                                               "core:menu",    "core:path",   "core:resources", "core:tray",
                                               "core:webview", "core:window", "dialog"};

// Replaces each underscore with a hyphen and leaves other characters as they are: "remove_at"
// gives "remove-at", and so the permission "allow-remove-at".
std::string permission_suffix(std::string_view command) {
  std::string text(command);
  for (char& c : text) {
    if (c == '_') c = '-';
  }
  return text;
}

// Every command, default or not, gets an allow-x permission that allows only it and a deny-x
// permission that denies only it. Only commands in the defaults list add allow-x to the set named
// "default".
PermissionManifest core_group_manifest(const CoreGroup& group) {
  PermissionManifest manifest{PermissionSet{"default", "", {}}, {}};
  auto add = [&](std::string_view command) {
    std::string suffix = permission_suffix(command);
    manifest.permissions["allow-" + suffix] = Permission{"allow-" + suffix, {std::string(command)}, {}};
    manifest.permissions["deny-" + suffix] = Permission{"deny-" + suffix, {}, {std::string(command)}};
  };
  for (std::string_view command : group.defaults) {
    add(command);
    manifest.default_set.permissions.push_back("allow-" + permission_suffix(command));
  }
  for (std::string_view command : group.others) add(command);
  return manifest;
}

// The core manifest has no permissions of its own. Its default set holds qualified references such
// as "core:path:default", which collect_permissions follows into each group's manifest in
// kCoreGroups order.
PermissionManifest core_manifest() {
  PermissionManifest manifest{PermissionSet{"default", "", {}}, {}};
  for (const auto& group : kCoreGroups) manifest.default_set.permissions.push_back(std::string(group.key) + ":default");
  return manifest;
}

// The dialog plug-in: three permissions govern its one `message` command.
PermissionManifest dialog_manifest() {
  // "ask" and "confirm" both map to the message command, but only through permissions outside this
  // default set. The main capability never names dialog, so none of these entries reaches the
  // table.
  PermissionManifest manifest{PermissionSet{"default", "", {"allow-message", "allow-save", "allow-open"}}, {}};
  const std::pair<std::string_view, std::string_view> kPermissions[] = {
      {"ask", "message"}, {"confirm", "message"}, {"message", "message"}, {"open", "open"}, {"save", "save"}};
  for (const auto& [name, command] : kPermissions) {
    std::string allow = "allow-" + std::string(name), deny = "deny-" + std::string(name);
    manifest.permissions[allow] = Permission{allow, {std::string(command)}, {}};
    manifest.permissions[deny] = Permission{deny, {}, {std::string(command)}};
  }
  return manifest;
}

// windows and webviews are fnmatch patterns, matched against a call's window and webview labels.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;  // "<manifest>:<permission or set>"
};

// The app's only capability.
Capability main_capability() { return {"main", {"main"}, {}, {"core:default"}}; }

using Manifests = std::vector<std::pair<std::string, PermissionManifest>>;

// A linear search by exact key; it returns nullptr when the key is absent, which
// collect_permissions treats as contributing nothing.
const PermissionManifest* find_manifest(const Manifests& manifests, std::string_view key) {
  for (const auto& [name, manifest] : manifests) {
    if (name == key) return &manifest;
  }
  return nullptr;
}

// Resolves "<manifest>:<identifier>" (the manifest key may itself hold ":")
// into permissions, following set members, which may name permissions of
// their own manifest or, with a prefix, of another.
void collect_permissions(const Manifests& manifests, std::string_view reference, int depth,
                         std::vector<std::pair<std::string, const Permission*>>& out) {
  // rfind keeps a key that holds ':' whole: "core:window:allow-close" splits into the manifest
  // "core:window" and the identifier "allow-close". A reference with no colon, or an expansion
  // more than 8 sets deep, adds nothing.
  std::size_t colon = reference.rfind(':');
  if (colon == std::string_view::npos || depth > 8) return;
  const std::string manifest_key(reference.substr(0, colon));
  const std::string_view identifier = reference.substr(colon + 1);
  const PermissionManifest* manifest = find_manifest(manifests, manifest_key);
  if (!manifest) return;
  // An identifier equal to the default set's identifier expands that set instead of looking up a
  // permission. Members without ':' are qualified with this manifest's key, so "allow-join" in
  // core:path becomes "core:path:allow-join".
  if (identifier == manifest->default_set.identifier) {
    for (const auto& member : manifest->default_set.permissions) {
      bool qualified = member.find(':') != std::string::npos;
      collect_permissions(manifests, qualified ? member : manifest_key + ":" + member, depth + 1, out);
    }
    return;
  }
  auto it = manifest->permissions.find(std::string(identifier));
  // An unknown identifier adds nothing. Each permission found keeps its manifest key, because
  // command_key needs it to build the table's keys.
  if (it != manifest->permissions.end()) out.emplace_back(manifest_key, &it->second);
}

// "core:window" with "close" gives "plugin:window|close"; a key without the prefix is kept whole,
// so "dialog" with "message" gives "plugin:dialog|message". This is the form of name that run_call
// sends to admits.
std::string command_key(std::string_view manifest_key, std::string_view command) {
  if (manifest_key.starts_with("core:")) manifest_key.remove_prefix(5);
  return "plugin:" + std::string(manifest_key) + "|" + std::string(command);
}

// fnmatch with no flags lets '*' match any characters, '/' included. The text is copied because
// fnmatch needs a NUL-terminated string.
bool glob_matches(const std::string& pattern, std::string_view text) {
  return fnmatch(pattern.c_str(), std::string(text).c_str(), 0) == 0;
}

// An entry without a remote URL matches only local calls; an entry with one matches only non-local
// calls whose URL fits its glob. The origin then has to fit a webview pattern or a window pattern,
// so an entry with both lists empty matches nothing.
bool entry_matches(const ResolvedCommand& entry, const CallOrigin& origin) {
  bool context = entry.remote_url ? (!origin.local && glob_matches(*entry.remote_url, origin.url)) : origin.local;
  if (!context) return false;
  for (const auto& pattern : entry.webviews) {
    if (glob_matches(pattern, origin.webview_label)) return true;
  }
  for (const auto& pattern : entry.windows) {
    if (glob_matches(pattern, origin.window_label)) return true;
  }
  return false;
}

// Returns false when the key has no entries at all, so a command that is not listed is neither
// denied nor allowed.
bool any_matches(const std::map<std::string, std::vector<ResolvedCommand>>& list, std::string_view key,
                 const CallOrigin& origin) {
  auto it = list.find(std::string(key));
  if (it == list.end()) return false;
  for (const auto& entry : it->second) {
    if (entry_matches(entry, origin)) return true;
  }
  return false;
}

}  // namespace

// Deny wins: a single matching denied entry refuses the call even when an allowed entry also
// matches. With no matching allowed entry the call is refused as well.
bool PermissionTable::admits(std::string_view command_key, const CallOrigin& origin) const {
  if (any_matches(denied_, command_key, origin)) return false;
  return any_matches(allowed_, command_key, origin);
}

// Builds the manifests in kManifestOrder; each group manifest is found by scanning kCoreGroups for
// its key.
Manifests framework_permission_manifests() {
  Manifests manifests;
  for (std::string_view key : kManifestOrder) {
    PermissionManifest manifest;
    if (key == "core") {
      manifest = core_manifest();
    } else if (key == "dialog") {
      manifest = dialog_manifest();
    } else {
      for (const auto& group : kCoreGroups) {
        if (group.key == key) manifest = core_group_manifest(group);
      }
    }
    manifests.emplace_back(std::string(key), std::move(manifest));
  }
  return manifests;
}

// Only "core:default" is expanded, giving every group's default commands, group by group. Each
// allow permission adds an entry under its command key in allowed. Default sets hold only allow
// permissions, so denied stays empty here.
std::shared_ptr<const PermissionTable> build_command_permissions() {
  Manifests manifests = framework_permission_manifests();
  std::map<std::string, std::vector<ResolvedCommand>> allowed, denied;
  const Capability capability = main_capability();
  for (const auto& reference : capability.permissions) {
    std::vector<std::pair<std::string, const Permission*>> permissions;
    collect_permissions(manifests, reference, 0, permissions);
    for (const auto& [manifest_key, permission] : permissions) {
      // Each entry has no remote URL and has windows {"main"} and no webviews. So it matches only
      // local calls from the window labelled "main", and bridge.cc passes that label as both
      // window and webview label.
      const ResolvedCommand entry{std::nullopt, capability.windows, capability.webviews};
      for (const auto& command : permission->commands_allowed)
        allowed[command_key(manifest_key, command)].push_back(entry);
      for (const auto& command : permission->commands_denied)
        denied[command_key(manifest_key, command)].push_back(entry);
    }
  }
  return std::make_shared<PermissionTable>(std::move(manifests), std::move(allowed), std::move(denied));
}

// The rejection text run_call returns when admits refuses, for example "Command
// plugin:window|close not allowed by ACL".
std::string not_allowed_text(std::string_view command_key) {
  return "Command " + std::string(command_key) + " not allowed by ACL";
}

}  // namespace tarnwick::shell
