// The admission data of the app's capability: the 92 commands of the core
// groups' default sets for the local pages of window "main", and nothing else.

#include <gtest/gtest.h>

#include <set>

#include "shell/command_permissions.h"

namespace tarnwick::shell {
namespace {

struct Group {
  const char* name;
  std::vector<std::string> admitted;  // in key order
  std::vector<std::string> refused;
};

const std::vector<Group>& groups() {
  static const std::vector<Group> kGroups = {
      {"app",
       {"bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version"},
       {"app_hide", "app_show", "default_window_icon", "exit", "fetch_data_store_identifiers", "remove_data_store",
        "set_app_theme", "set_dock_visibility"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {}},
      {"resources", {"close"}, {}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
        "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_show"}},
      {"window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"},
       {"center",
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
        "unminimize"}},
      {"dialog", {}, {"message", "open", "save"}},
  };
  return kGroups;
}

std::string key_of(const Group& group, const std::string& command) {
  return "plugin:" + std::string(group.name) + "|" + command;
}

const CallOrigin kMainPage{true, "tarnwick://localhost/", "main", "main"};

// Builds the real table and checks that allowed_commands holds exactly the 92 admitted keys, each
// with a single entry that is local only, limited to the window pattern "main" and carries no
// web-view patterns.
TEST(CommandPermissions, ExpandsToExactlyTheDefaultSetsOfTheCoreGroups) {
  auto table = build_command_permissions();
  std::vector<std::string> expected;
  std::size_t admitted = 0;
  for (const auto& group : groups()) {
    for (const auto& command : group.admitted) expected.push_back(key_of(group, command));
    admitted += group.admitted.size();
  }
  // The per-group admitted counts add up as app 8, event 4, image 5, menu 22, path 8, resources 1,
  // tray 12, webview 4 and window 28, which gives 92; dialog adds none.
  EXPECT_EQ(admitted, 92u);
  // std::map walks its keys in sorted order, so the expected keys are sorted too; this way the
  // group order in groups() does not affect the comparison.
  std::sort(expected.begin(), expected.end());

  std::vector<std::string> keys;
  for (const auto& [key, entries] : table->allowed_commands()) {
    keys.push_back(key);
    // ASSERT rather than EXPECT, so entries[0] is never read from an empty vector; streaming the
    // key names the offending command in the failure.
    ASSERT_EQ(entries.size(), 1u) << key;
    EXPECT_FALSE(entries[0].remote_url) << key;
    EXPECT_EQ(entries[0].windows, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(entries[0].webviews.empty()) << key;
  }
  EXPECT_EQ(keys, expected);
  // Refusals in this capability come only from a key being absent from allowed_commands; the deny
  // permissions of the manifests never reach the table.
  EXPECT_TRUE(table->denied_commands().empty());
}

// Checks the manifests the table was expanded from: their order, permission counts, default sets
// and the allow/deny naming of each permission.
TEST(CommandPermissions, ManifestsFollowTheOneCommandRule) {
  auto table = build_command_permissions();
  const auto& manifests = table->manifests();
  // Every core group declares one allow and one deny permission per command, so each count is
  // twice the group's commands. For example, app has 8 admitted plus 8 refused commands, giving
  // 32, and window has 28 plus 51, giving 158. "core" declares no permissions at all.
  const std::vector<std::pair<std::string, std::size_t>> expected_counts = {
      {"core", 0},          {"core:app", 32},     {"core:event", 8},     {"core:image", 10},
      {"core:menu", 44},    {"core:path", 16},    {"core:resources", 2}, {"core:tray", 24},
      {"core:webview", 36}, {"core:window", 158}, {"dialog", 10}};
  // ASSERT so that indexing expected_counts by manifest position stays in range; names are
  // compared position by position because manifests keep declaration order.
  ASSERT_EQ(manifests.size(), expected_counts.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < manifests.size(); ++i) {
    EXPECT_EQ(manifests[i].first, expected_counts[i].first);
    EXPECT_EQ(manifests[i].second.permissions.size(), expected_counts[i].second) << manifests[i].first;
    EXPECT_EQ(manifests[i].second.default_set.identifier, "default");
    EXPECT_EQ(manifests[i].second.default_set.description, "");
    total += manifests[i].second.permissions.size();
  }
  // 330 for the core groups plus 10 for dialog.
  EXPECT_EQ(total, 340u);

  // Core's default set refers to the groups' default sets by qualified identifier, in this exact
  // non-alphabetic order, because vectors compare element by element.
  EXPECT_EQ(manifests[0].second.default_set.permissions,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  // The member order of app's default set differs from the sorted admitted list in groups(); only
  // the manifest's own declared order is checked here.
  EXPECT_EQ(manifests[1].second.default_set.permissions,
            (std::vector<std::string>{"allow-version", "allow-name", "allow-framework-version", "allow-identifier",
                                      "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
                                      "allow-supports-multiple-windows"}));
  EXPECT_EQ(manifests[2].second.default_set.permissions,
            (std::vector<std::string>{"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));

  // Every core permission names exactly one command, allowed or denied.
  for (std::size_t i = 1; i + 1 < manifests.size(); ++i) {
    // The loop covers indices 1 through size minus 2. This skips "core", which has no permissions,
    // and dialog, which is last and whose ask and confirm permissions reuse the message command,
    // so it does not follow the naming rule.
    for (const auto& [id, permission] : manifests[i].second.permissions) {
      EXPECT_EQ(id, permission.identifier);
      // If both lists are empty, at(0) throws std::out_of_range, and gtest reports that as a
      // failure of this test.
      std::string command =
          permission.commands_allowed.empty() ? permission.commands_denied.at(0) : permission.commands_allowed.at(0);
      EXPECT_EQ(permission.commands_allowed.size() + permission.commands_denied.size(), 1u) << id;
      std::string suffix = command;
      // For example, "set_always_on_top" becomes "set-always-on-top", so the expected identifier
      // is "allow-set-always-on-top" or "deny-set-always-on-top".
      std::replace(suffix.begin(), suffix.end(), '_', '-');
      EXPECT_EQ(id, (permission.commands_allowed.empty() ? "deny-" : "allow-") + suffix);
    }
  }

  // back() is the dialog manifest; the earlier size assertion guarantees there are 11 manifests,
  // with dialog last.
  const auto& dialog = manifests.back().second;
  // The dialog default set allows all three commands, but the capability does not include it, so
  // the table refuses message, open and save.
  EXPECT_EQ(dialog.default_set.permissions, (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));
  // These are listed in std::map key order, so every "allow-" identifier comes before every
  // "deny-" one. Ask and confirm both map to the message command.
  const std::vector<std::tuple<std::string, std::vector<std::string>, std::vector<std::string>>> kDialog = {
      {"allow-ask", {"message"}, {}},    {"allow-confirm", {"message"}, {}}, {"allow-message", {"message"}, {}},
      {"allow-open", {"open"}, {}},      {"allow-save", {"save"}, {}},       {"deny-ask", {}, {"message"}},
      {"deny-confirm", {}, {"message"}}, {"deny-message", {}, {"message"}},  {"deny-open", {}, {"open"}},
      {"deny-save", {}, {"save"}}};
  std::size_t at = 0;
  for (const auto& [id, permission] : dialog.permissions) {
    // Stops before kDialog would be indexed past its end if the manifest has more permissions than
    // expected.
    ASSERT_LT(at, kDialog.size());
    EXPECT_EQ(id, std::get<0>(kDialog[at]));
    EXPECT_EQ(permission.commands_allowed, std::get<1>(kDialog[at])) << id;
    EXPECT_EQ(permission.commands_denied, std::get<2>(kDialog[at])) << id;
    ++at;
  }
}

// For each group, the commands named anywhere in its manifest must be exactly admitted plus
// refused. This makes every manifest command checked by admits on the main page.
TEST(CommandPermissions, EveryCommandOfTheManifestsIsListedAndOnlyTheAdmittedPass) {
  auto table = build_command_permissions();
  for (const auto& group : groups()) {
    // Only dialog's manifest has no "core:" prefix; its command keys, like all others, are
    // "plugin:<group>|<command>".
    std::string manifest_key = std::string(group.name) == "dialog" ? "dialog" : "core:" + std::string(group.name);
    std::set<std::string> manifest_commands;
    // A linear search by name, since manifests are a vector of pairs rather than a map.
    for (const auto& [name, manifest] : table->manifests()) {
      if (name != manifest_key) continue;
      for (const auto& [id, permission] : manifest.permissions) {
        manifest_commands.insert(permission.commands_allowed.begin(), permission.commands_allowed.end());
        manifest_commands.insert(permission.commands_denied.begin(), permission.commands_denied.end());
      }
    }
    std::set<std::string> listed(group.admitted.begin(), group.admitted.end());
    listed.insert(group.refused.begin(), group.refused.end());
    EXPECT_EQ(manifest_commands, listed) << group.name;
    for (const auto& command : group.admitted) EXPECT_TRUE(table->admits(key_of(group, command), kMainPage));
    for (const auto& command : group.refused) EXPECT_FALSE(table->admits(key_of(group, command), kMainPage));
  }
}

// Admission depends on the exact key, on the page being local and on the window label matching
// "main".
TEST(CommandPermissions, AdmitsOnlyTheLocalPagesOfWindowMain) {
  auto table = build_command_permissions();
  struct Case {
    const char* key;
    CallOrigin origin;
    bool admitted;
  };
  // A trailing space or a "core:" prefix makes the key miss the table, because lookup is exact.
  // "mainx", "Main" and "*" are refused, which shows that the window pattern "main" must match the
  // label whole and case-sensitively, and that a label is not treated as a pattern. A remote page
  // is refused even with label main, because no entry has a remote_url.
  const Case cases[] = {
      {"plugin:event|listen", kMainPage, true},
      {"plugin:event|unlisten", kMainPage, true},
      {"plugin:window|is_maximized", kMainPage, true},
      {"plugin:window|internal_toggle_maximize", kMainPage, true},
      {"plugin:window|close", kMainPage, false},
      {"plugin:window|minimize", kMainPage, false},
      {"plugin:window|start_dragging", kMainPage, false},
      {"plugin:window|toggle_maximize", kMainPage, false},
      {"plugin:dialog|message", kMainPage, false},
      {"plugin:dialog|open", kMainPage, false},
      {"plugin:dialog|save", kMainPage, false},
      {"plugin:app|exit", kMainPage, false},
      {"plugin:app|app_hide", kMainPage, false},
      {"plugin:app|version", kMainPage, true},
      {"plugin:app|name", kMainPage, true},
      {"plugin:webview|create_webview_window", kMainPage, false},
      {"plugin:webview|internal_toggle_devtools", kMainPage, true},
      // The program's own commands are not framework commands.
      {"vault_agent_status", kMainPage, false},
      {"plugin:event|listen ", kMainPage, false},
      {"plugin:core:event|listen", kMainPage, false},
      // Another window, a pattern look-alike, or a remote page.
      {"plugin:event|listen", {true, "tarnwick://localhost/", "second", "second"}, false},
      {"plugin:event|listen", {true, "tarnwick://localhost/", "mainx", "mainx"}, false},
      {"plugin:event|listen", {true, "tarnwick://localhost/", "Main", "Main"}, false},
      {"plugin:event|listen", {true, "tarnwick://localhost/", "*", "*"}, false},
      {"plugin:event|listen", {false, "https://evil.example/", "main", "main"}, false},
      // The window label decides; the web view's own label need not match.
      {"plugin:event|listen", {true, "tarnwick://localhost/", "main", "inner"}, true},
  };
  // The message names the key, the window and whether the page was local, so each failing case can
  // be identified.
  for (const auto& c : cases) {
    EXPECT_EQ(table->admits(c.key, c.origin), c.admitted)
        << c.key << " from " << c.origin.window_label << (c.origin.local ? " (local)" : " (remote)");
  }
}

// The refusal text must repeat the full key, for example "Command plugin:window|close not allowed
// by ACL".
TEST(CommandPermissions, RefusalTextNamesTheKey) {
  for (const char* key : {"plugin:window|close", "plugin:window|minimize", "plugin:window|start_dragging",
                          "plugin:window|toggle_maximize"}) {
    EXPECT_EQ(not_allowed_text(key), "Command " + std::string(key) + " not allowed by ACL");
  }
}

}  // namespace
}  // namespace tarnwick::shell
