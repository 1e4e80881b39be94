// The default menu bar: the application's own menu, then File, Edit, View,
// Window and Help with their standard items. Editing items act on the web
// view of the window they were chosen in.

#include "shell/app_impl.h"

namespace tarnwick::shell {
namespace {

AppImpl* app_of(gpointer data) { return static_cast<AppImpl*>(data); }
WindowImpl* window_of(gpointer data) { return static_cast<WindowImpl*>(data); }

void on_quit(GSimpleAction*, GVariant*, gpointer data) { app_of(data)->request_exit(0); }

void on_about(GSimpleAction*, GVariant*, gpointer data) {
  AppImpl* app = app_of(data);
  GtkWindow* parent = gtk_application_get_active_window(app->gtk_app);
  const std::string version = app->context.version_text;
  gtk_show_about_dialog(parent, "program-name", app->context.product_name.c_str(), "version", version.c_str(),
                        "comments", app->context.package.description.c_str(), "logo-icon-name", nullptr, nullptr);
}

void on_hide_app(GSimpleAction*, GVariant*, gpointer data) {
  for (const auto& window : app_of(data)->every_window) {
    if (window->window) gtk_widget_hide(GTK_WIDGET(window->window));
  }
}

void on_close(GSimpleAction*, GVariant*, gpointer data) {
  auto* window = window_of(data);
  if (window->window && close_requested(*window) && window->window) {
    gtk_widget_destroy(GTK_WIDGET(window->window));
  }
}

void on_minimize(GSimpleAction*, GVariant*, gpointer data) {
  if (auto* w = window_of(data); w->window) (void)Window(w->shared_from_this()).minimize();
}

void on_zoom(GSimpleAction*, GVariant*, gpointer data) {
  if (auto* w = window_of(data); w->window) Window(w->shared_from_this()).toggle_maximize([](Result<bool>) {});
}

void on_fullscreen(GSimpleAction*, GVariant*, gpointer data) {
  auto* window = window_of(data);
  if (!window->window) return;
  if (window->fullscreen) {
    gtk_window_unfullscreen(window->window);
  } else {
    gtk_window_fullscreen(window->window);
  }
}

template <const char* kCommand>
void on_editing(GSimpleAction*, GVariant*, gpointer data) {
  if (auto* w = window_of(data); w->view) webkit_web_view_execute_editing_command(w->view, kCommand);
}

constexpr char kUndo[] = WEBKIT_EDITING_COMMAND_UNDO;
constexpr char kRedo[] = WEBKIT_EDITING_COMMAND_REDO;
constexpr char kCut[] = WEBKIT_EDITING_COMMAND_CUT;
constexpr char kCopy[] = WEBKIT_EDITING_COMMAND_COPY;
constexpr char kPaste[] = WEBKIT_EDITING_COMMAND_PASTE;
constexpr char kSelectAll[] = WEBKIT_EDITING_COMMAND_SELECT_ALL;

void append(GMenu* menu, const std::string& label, const char* action) { g_menu_append(menu, label.c_str(), action); }

GMenu* section(std::initializer_list<std::pair<std::string, const char*>> items) {
  GMenu* menu = g_menu_new();
  for (const auto& [label, action] : items) append(menu, label, action);
  return menu;
}

void add_submenu(GMenu* bar, const std::string& title, std::initializer_list<GMenu*> sections) {
  GMenu* menu = g_menu_new();
  for (GMenu* part : sections) {
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(part));
    g_object_unref(part);
  }
  g_menu_append_submenu(bar, title.c_str(), G_MENU_MODEL(menu));
  g_object_unref(menu);
}

}  // namespace

void install_default_menu(AppImpl& app) {
  static const GActionEntry app_actions[] = {
      {"quit", on_quit, nullptr, nullptr, nullptr, {}},
      {"about", on_about, nullptr, nullptr, nullptr, {}},
      {"hide", on_hide_app, nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(app.gtk_app), app_actions, G_N_ELEMENTS(app_actions), &app);

  const std::string& name = app.context.product_name;
  GMenu* bar = g_menu_new();
  add_submenu(bar, name,
              {section({{"About " + name, "app.about"}}), section({{"Hide " + name, "app.hide"}}),
               section({{"Quit " + name, "app.quit"}})});
  add_submenu(bar, "File", {section({{"Close Window", "win.close"}})});
  add_submenu(
      bar, "Edit",
      {section({{"Undo", "win.undo"}, {"Redo", "win.redo"}}),
       section({{"Cut", "win.cut"}, {"Copy", "win.copy"}, {"Paste", "win.paste"}, {"Select All", "win.select-all"}})});
  add_submenu(bar, "View", {section({{"Toggle Full Screen", "win.fullscreen"}})});
  add_submenu(
      bar, "Window",
      {section({{"Minimize", "win.minimize"}, {"Zoom", "win.zoom"}}), section({{"Close Window", "win.close"}})});
  add_submenu(bar, "Help", {section({{"About " + name, "app.about"}})});
  gtk_application_set_menubar(app.gtk_app, G_MENU_MODEL(bar));
  g_object_unref(bar);

  // Editing keys stay with the web view; only the window-level items get keys.
  const char* quit_keys[] = {"<Primary>q", nullptr};
  const char* close_keys[] = {"<Primary>w", nullptr};
  const char* minimize_keys[] = {"<Primary>m", nullptr};
  const char* fullscreen_keys[] = {"F11", nullptr};
  gtk_application_set_accels_for_action(app.gtk_app, "app.quit", quit_keys);
  gtk_application_set_accels_for_action(app.gtk_app, "win.close", close_keys);
  gtk_application_set_accels_for_action(app.gtk_app, "win.minimize", minimize_keys);
  gtk_application_set_accels_for_action(app.gtk_app, "win.fullscreen", fullscreen_keys);
}

void add_window_menu_actions(WindowImpl& window) {
  static const GActionEntry window_actions[] = {
      {"close", on_close, nullptr, nullptr, nullptr, {}},
      {"minimize", on_minimize, nullptr, nullptr, nullptr, {}},
      {"zoom", on_zoom, nullptr, nullptr, nullptr, {}},
      {"fullscreen", on_fullscreen, nullptr, nullptr, nullptr, {}},
      {"undo", on_editing<kUndo>, nullptr, nullptr, nullptr, {}},
      {"redo", on_editing<kRedo>, nullptr, nullptr, nullptr, {}},
      {"cut", on_editing<kCut>, nullptr, nullptr, nullptr, {}},
      {"copy", on_editing<kCopy>, nullptr, nullptr, nullptr, {}},
      {"paste", on_editing<kPaste>, nullptr, nullptr, nullptr, {}},
      {"select-all", on_editing<kSelectAll>, nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(window.window), window_actions, G_N_ELEMENTS(window_actions), &window);
}

}  // namespace tarnwick::shell
