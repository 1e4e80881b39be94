// Tray icons through the ayatana app indicator. The indicator exports only an
// icon name, so an RGBA icon is written as a PNG into a runtime folder that is
// added to the indicator's icon theme path.

#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

#include "shell/app_impl.h"

namespace tarnwick::shell {

// Context for one menu item's activate signal; the weak app reference makes a click after the app
// is gone do nothing, and on_menu_event points at the owning tray's callback rather than copying
// it.
struct TrayItemHandler {
  std::weak_ptr<AppImpl> app;
  std::function<void(App&, const std::string&)>* on_menu_event;
  std::string id;
};

// Owns one reference each to the indicator and the sunk menu and drops them on destruction, which
// is why copying is deleted: a copy would unref them twice.
struct TrayImpl {
  std::string id;
  std::function<void(App&, const std::string&)> on_menu_event;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // Held through unique_ptr so each handler's address, passed as signal data, stays fixed when the
  // vector grows.
  std::vector<std::unique_ptr<TrayItemHandler>> handlers;

  TrayImpl() = default;
  TrayImpl(const TrayImpl&) = delete;
  TrayImpl& operator=(const TrayImpl&) = delete;
  ~TrayImpl() {
    if (indicator) g_object_unref(indicator);
    if (menu) g_object_unref(menu);
  }
};

namespace {

// Allows only ASCII letters, digits, '-', '_' and '.', so the id can go into the icon file name
// and indicator id without a path separator; "tray.1" passes, "a/b" and "" fail.
bool valid_tray_id(std::string_view id) {
  if (id.empty()) return false;
  for (const char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Writes the icon as <runtime folder>/<identifier>/tray/<name>.png.
Result<std::string> write_icon(const AppImpl& app, const std::string& name, const RgbaImage& icon) {
  // The pixel buffer must be exactly width*height*4 bytes, e.g. a 16x16 icon needs 1024.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return fail("the tray icon is not a whole RGBA image");
  }
  gchar* folder = g_build_filename(g_get_user_runtime_dir(), app.context.identifier.c_str(), "tray", nullptr);
  std::string folder_text(folder);
  g_free(folder);
  if (g_mkdir_with_parents(folder_text.c_str(), 0700) != 0) {
    return fail("cannot create the tray icon folder " + folder_text);
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  // Rows are packed with no padding (stride width*4), 8 bits per channel with alpha.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  const std::string path = folder_text + "/" + name + ".png";
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error ? error->message : "cannot write the tray icon";
    if (error) g_error_free(error);
    return fail(text);
  }
  // The folder, not the file, is returned, because the indicator finds the icon by name inside its
  // theme path.
  return folder_text;
}

// Exceptions from the callback are swallowed so none unwinds through GTK's C signal dispatch.
void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* handler = static_cast<TrayItemHandler*>(data);
  auto app = handler->app.lock();
  if (!app || !*handler->on_menu_event) return;
  App handle(app);
  try {
    (*handler->on_menu_event)(handle, handler->id);
  } catch (...) {
  }
}

}  // namespace

// Returns null when no tray has this id.
GtkMenu* tray_menu(AppImpl& app, std::string_view id) {
  for (const auto& tray : app.trays) {
    if (tray->id == id) return GTK_MENU(tray->menu);
  }
  return nullptr;
}

Result<std::string> App::build_tray(TrayOptions options) const {
  if (!impl_->on_main_thread()) return fail("the tray is built on the main thread");
  if (!valid_tray_id(options.id)) return fail("invalid tray id: " + options.id);
  for (const auto& tray : impl_->trays) {
    if (tray->id == options.id) return fail("a tray with the id " + options.id + " exists");
  }
  auto tray = std::make_shared<TrayImpl>();
  tray->id = options.id;
  tray->on_menu_event = std::move(options.on_menu_event);

  // With identifier "org.ex" and id "main" the icon is org.ex-main.png and the indicator id is
  // org.ex.main.
  const std::string icon_name = impl_->context.identifier + "-" + options.id;
  std::optional<std::string> icon_folder;
  if (options.icon) {
    TARNWICK_ASSIGN_OR_RETURN(icon_folder, write_icon(*impl_, icon_name, *options.icon));
  }

  tray->menu = gtk_menu_new();
  // Takes over the floating reference so the destructor's unref balances it.
  g_object_ref_sink(tray->menu);
  for (const TrayMenuItem& item : options.items) {
    GtkWidget* menu_item = gtk_menu_item_new_with_label(item.label.c_str());
    // The pointer to tray->on_menu_event stays valid because the tray is heap-allocated and never
    // moved.
    auto handler = std::make_unique<TrayItemHandler>(TrayItemHandler{impl_, &tray->on_menu_event, item.id});
    g_signal_connect(menu_item, "activate", G_CALLBACK(on_item_activate), handler.get());
    tray->handlers.push_back(std::move(handler));
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), menu_item);
  }
  gtk_widget_show_all(tray->menu);

  const std::string indicator_id = impl_->context.identifier + "." + options.id;
  // Without an icon the indicator gets an empty icon name and no theme path.
  tray->indicator = app_indicator_new(indicator_id.c_str(), icon_folder ? icon_name.c_str() : "",
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // Returning here destroys the tray, releasing the menu; an icon file already written stays on
  // disk.
  if (!tray->indicator) return fail("cannot create the tray icon");
  if (icon_folder) app_indicator_set_icon_theme_path(tray->indicator, icon_folder->c_str());
  if (!options.title.empty()) app_indicator_set_title(tray->indicator, options.title.c_str());
  app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The tray is stored only once fully built, so a failed build leaves no entry blocking its id.
  impl_->trays.push_back(std::move(tray));
  return options.id;
}

}  // namespace tarnwick::shell
