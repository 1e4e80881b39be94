// The framework's own commands ("plugin:<group>|<command>"), run after the
// permission check. The event group works in full; the others answer what
// GTK can tell, or say plainly that this shell does not offer the command.

#include <functional>
#include <map>

#include "shell/app_impl.h"
#include "shell/bridge_protocol.h"

namespace tarnwick::shell {
namespace {

using nlohmann::json;

// Bundles one request's inputs as references; it lives only within the run_framework_command call
// that builds it.
struct Call {
  AppImpl& app;
  WindowImpl& caller;
  const std::string& key;
  const json& args;
  Responder& responder;
};

// Also the answer for any command name a group does not recognise.
Result<json> unavailable(const Call& call) { return fail("Command " + call.key + " is not available in this shell"); }

// Missing and non-string values both come back empty, so callers report a single error for either.
std::optional<std::string> string_arg(const json& args, const char* name) {
  const auto found = args.find(name);
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

Result<json> invalid_args(const Call& call, const char* name, const char* reason) {
  return fail("invalid args `" + std::string(name) + "` for command `" + call.key + "`: " + reason);
}

// For example, 1.2.3 with pre-release "beta" and build "7" gives "1.2.3-beta+7"; empty parts add
// no separator.
std::string version_text(const SemanticVersion& version) {
  std::string text =
      std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
  if (!version.pre_release.empty()) text += "-" + version.pre_release;
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

// ---- event ----

Result<json> event_command(const Call& call, std::string_view command) {
  // The event name is checked before the command is known, so every event command, even an unknown
  // one, needs a valid name.
  const auto event = string_arg(call.args, "event");
  if (!event) return invalid_args(call, "event", "expected a string");
  if (!is_valid_event_name(*event)) {
    return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  if (command == "listen") {
    const auto handler = call.args.find("handler");
    // The ids must be unsigned JSON integers; a negative or fractional number is rejected.
    if (handler == call.args.end() || !handler->is_number_unsigned()) {
      return invalid_args(call, "handler", "expected a callback id");
    }
    // The listener is bound to the caller's window label, which deliver_event uses to find the
    // view that runs the handler.
    return json(add_listener(call.app, *event, handler->get<std::uint64_t>(), call.caller.label));
  }
  if (command == "unlisten") {
    const auto id = call.args.find("eventId");
    if (id == call.args.end() || !id->is_number_unsigned()) {
      return invalid_args(call, "eventId", "expected a listener id");
    }
    remove_listener(call.app, *event, id->get<std::uint64_t>());
    return json(nullptr);
  }
  // An absent payload is sent as null.
  const json payload = call.args.contains("payload") ? call.args["payload"] : json(nullptr);
  if (command == "emit") {
    deliver_event(call.app, nullptr, *event, payload);
    return json(nullptr);
  }
  // A bare string target is a window label. An object with kind "Any" broadcasts, "App" is
  // answered at once with nothing delivered, and any other kind must carry a string "label".
  // Anything else is invalid.
  if (command == "emit_to") {
    const auto target = call.args.find("target");
    std::optional<std::string> label;
    if (target != call.args.end() && target->is_string()) {
      label = target->get<std::string>();
    } else if (target != call.args.end() && target->is_object()) {
      const std::string kind = target->value("kind", "");
      if (kind == "Any") {
        deliver_event(call.app, nullptr, *event, payload);
        return json(nullptr);
      }
      if (kind == "App") return json(nullptr);  // no native listeners in this program
      label = string_arg(*target, "label");
    }
    if (!label) return invalid_args(call, "target", "expected an event target");
    // Only listeners registered from the window with that label receive the event.
    deliver_event(call.app, &*label, *event, payload);
    return json(nullptr);
  }
  return unavailable(call);
}

// ---- app ----

Result<json> app_command(const Call& call, std::string_view command) {
  const AppContext& context = call.app.context;
  // Answers come from the app context and shell constants; bundle_type is always null.
  if (command == "version") return json(version_text(context.package.version));
  if (command == "name") return json(context.package.name);
  if (command == "identifier") return json(context.identifier);
  if (command == "framework_version") return json(std::string(kShellVersion));
  if (command == "bundle_type") return json(nullptr);
  if (command == "supports_multiple_windows") return json(true);
  return unavailable(call);
}

// ---- window ----

json size_json(int width, int height) { return json{{"width", width}, {"height", height}}; }
json position_json(int x, int y) { return json{{"x", x}, {"y", y}}; }

// Geometry is multiplied by the monitor's scale: a 1920x1080 area at scale 2 reports 3840x2160. A
// missing monitor gives null, and a missing model gives a null name.
json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return json(nullptr);
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return json{{"name", model ? json(model) : json(nullptr)},
              {"size", size_json(area.width * scale, area.height * scale)},
              {"position", position_json(area.x * scale, area.y * scale)},
              {"scaleFactor", scale}};
}

// Success becomes null; an error is passed on unchanged.
Result<json> from_status(const Status& status) {
  TARNWICK_RETURN_IF_ERROR(status);
  return json(nullptr);
}

// Answers null once the operation went through; its value is not wanted.
Result<json> from_nothing(const Result<bool>& value) {
  TARNWICK_RETURN_IF_ERROR(value);
  return json(nullptr);
}

// Unlike from_nothing, this passes the boolean itself to the page.
Result<json> from_bool(const Result<bool>& value) {
  TARNWICK_ASSIGN_OR_RETURN(const bool answer, value);
  return json(answer);
}

// The window a window command acts on: the one named by "label", else the
// caller's.
Result<std::shared_ptr<WindowImpl>> target_window(const Call& call) {
  // Falls back to the caller when no label is given. A label naming no window fails, and so does a
  // window whose GtkWindow is gone.
  std::shared_ptr<WindowImpl> target = call.caller.shared_from_this();
  if (const auto label = string_arg(call.args, "label")) {
    target = call.app.find_window(*label);
    if (!target) return fail("window not found");
  }
  if (!target->window) return fail("window " + target->label + " is closed");
  return target;
}

// The window commands that act on, or ask about, the state a toggle leaves:
// they take their turn after the toggles called before them and answer
// then. False for every other command.
bool window_command_in_turn(const Call& call, std::string_view command, std::shared_ptr<Responder>& responder) {
  using Step = Result<json> (*)(Window&);
  // The lambdas capture nothing, so they convert to plain function pointers.
  static const std::map<std::string_view, Step> in_turn = {
      {"is_maximized", [](Window& w) { return from_bool(w.is_maximized()); }},
      {"is_minimized", [](Window& w) { return from_bool(w.is_minimized()); }},
      {"maximize", [](Window& w) { return from_status(w.maximize()); }},
      {"unmaximize", [](Window& w) { return from_status(w.unmaximize()); }},
  };
  // Both toggle names toggle, but the internal one first requires a resizable window and otherwise
  // answers null without acting.
  const bool toggle = command == "toggle_maximize" || command == "internal_toggle_maximize";
  const auto step = in_turn.find(command);
  if (!toggle && step == in_turn.end()) return false;
  // The error is answered here, because returning true tells the caller the response is handled.
  auto target = target_window(call);
  if (!target) {
    answer_call(*responder, fail(target.error()));
    return true;
  }
  Window window(*target);
  if (command == "internal_toggle_maximize" && !gtk_window_get_resizable((*target)->window)) {
    answer_call(*responder, json(nullptr));
  } else if (toggle) {
    // The shared responder is kept alive by the callback, which answers once the toggle has
    // settled; the resulting state itself is dropped.
    window.toggle_maximize([responder](Result<bool> state) { answer_call(*responder, from_nothing(state)); });
  } else {
    // in_turn queues the query behind pending toggles. The Window handle is copied into the
    // closure so it outlives this call.
    window.in_turn([responder, window, run = step->second]() mutable { answer_call(*responder, run(window)); });
  }
  return true;
}

// Answers at once. Sizes and positions are GTK's logical values times the widget scale: an 800x600
// window at scale 2 reports 1600x1200.
Result<json> window_command(const Call& call, std::string_view command) {
  TARNWICK_ASSIGN_OR_RETURN(std::shared_ptr<WindowImpl> target, target_window(call));
  Window window(target);
  GtkWindow* gtk_window = target->window;
  GtkWidget* widget = GTK_WIDGET(gtk_window);
  GdkDisplay* display = gtk_widget_get_display(widget);
  const int scale = gtk_widget_get_scale_factor(widget);
  const WindowConfig& config = target->config;

  // Commands that map straight onto one Window method each.
  static const std::map<std::string_view, std::function<Result<json>(Window&)>> simple = {
      {"is_visible", [](Window& w) { return from_bool(w.is_visible()); }},
      {"is_focused", [](Window& w) { return from_bool(w.is_focused()); }},
      {"show", [](Window& w) { return from_status(w.show()); }},
      {"hide", [](Window& w) { return from_status(w.hide()); }},
      {"minimize", [](Window& w) { return from_status(w.minimize()); }},
      {"unminimize", [](Window& w) { return from_status(w.unminimize()); }},
      {"set_focus", [](Window& w) { return from_status(w.set_focus()); }},
      {"close", [](Window& w) { return from_status(w.close()); }},
      {"start_dragging", [](Window& w) { return from_status(w.start_dragging()); }},
      {"title",
       [](Window& w) -> Result<json> {
         TARNWICK_ASSIGN_OR_RETURN(std::string title, w.title());
         return json(std::move(title));
       }},
  };
  if (const auto found = simple.find(command); found != simple.end()) return found->second(window);

  // Fullscreen comes from the shell's own flag, not from a GTK query.
  if (command == "is_fullscreen") return json(target->fullscreen);
  if (command == "is_decorated") return json(static_cast<bool>(gtk_window_get_decorated(gtk_window)));
  if (command == "is_resizable") return json(static_cast<bool>(gtk_window_get_resizable(gtk_window)));
  // Maximizable needs both the configured flag and a resizable window.
  if (command == "is_maximizable") return json(config.maximizable && gtk_window_get_resizable(gtk_window));
  if (command == "is_minimizable") return json(config.minimizable);
  if (command == "is_closable") return json(static_cast<bool>(gtk_window_get_deletable(gtk_window)));
  if (command == "is_enabled") return json(static_cast<bool>(gtk_widget_is_sensitive(widget)));
  // Always answered false.
  if (command == "is_always_on_top") return json(false);
  if (command == "scale_factor") return json(scale);
  if (command == "inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(gtk_window, &width, &height);
    return size_json(width * scale, height * scale);
  }
  // These need a realized GdkWindow. The outer values come from the frame extents, decorations
  // included, and the inner position from the window origin.
  if (command == "inner_position" || command == "outer_position" || command == "outer_size") {
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (!gdk_window) return fail("window " + target->label + " is not on screen");
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk_window, &frame);
    if (command == "outer_size") return size_json(frame.width * scale, frame.height * scale);
    if (command == "outer_position") return position_json(frame.x * scale, frame.y * scale);
    int x = 0, y = 0;
    gdk_window_get_origin(gdk_window, &x, &y);
    return position_json(x * scale, y * scale);
  }
  if (command == "get_all_windows") {
    json labels = json::array();
    // The window list is read under the app mutex.
    std::lock_guard lock(call.app.mutex);
    for (const auto& w : call.app.windows) labels.push_back(w->label);
    return labels;
  }
  if (command == "theme") {
    gboolean dark = FALSE;
    gchar* theme_name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme_name,
                 nullptr);
    // The theme is dark when a dark theme is preferred or its name ends in "-dark"; the name
    // string is caller-owned and freed here.
    const bool dark_theme = dark || (theme_name && g_str_has_suffix(theme_name, "-dark"));
    g_free(theme_name);
    return json(dark_theme ? "dark" : "light");
  }
  if (command == "cursor_position") {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    // Without a pointer device the answer is 0,0.
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    return json{{"x", x * scale}, {"y", y * scale}};
  }
  if (command == "current_monitor") {
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    // A window not yet on screen has no monitor and answers null.
    return gdk_window ? monitor_json(gdk_display_get_monitor_at_window(display, gdk_window)) : json(nullptr);
  }
  if (command == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
  if (command == "available_monitors") {
    json monitors = json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    return monitors;
  }
  if (command == "monitor_from_point") {
    // The point arrives scaled and is divided back by the scale: x 3000 at scale 2 asks GDK about
    // 1500. Missing coordinates default to 0.
    const double x = call.args.value("x", 0.0), y = call.args.value("y", 0.0);
    return monitor_json(
        gdk_display_get_monitor_at_point(display, static_cast<int>(x / scale), static_cast<int>(y / scale)));
  }
  return unavailable(call);
}

// ---- webview ----

Result<json> webview_command(const Call& call, std::string_view command) {
  // Webview commands act on the caller's own view; no label argument is read.
  WebKitWebView* view = call.caller.view;
  if (!view) return fail("window " + call.caller.label + " is closed");
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view));
  if (command == "get_all_webviews") {
    json views = json::array();
    std::lock_guard lock(call.app.mutex);
    // Each window is reported as one webview, with the window's label in both fields.
    for (const auto& w : call.app.windows) views.push_back({{"label", w->label}, {"windowLabel", w->label}});
    return views;
  }
  if (command == "webview_position" || command == "webview_size") {
    GtkAllocation allocation;
    gtk_widget_get_allocation(GTK_WIDGET(view), &allocation);
    if (command == "webview_size") return size_json(allocation.width * scale, allocation.height * scale);
    return position_json(allocation.x * scale, allocation.y * scale);
  }
  if (command == "internal_toggle_devtools") {
    if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view))) {
      return fail("the web inspector is turned off in this build");
    }
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    // An attached height above zero is taken to mean the inspector is open, so it is closed;
    // otherwise it is shown.
    if (webkit_web_inspector_get_attached_height(inspector) > 0) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    return json(nullptr);
  }
  return unavailable(call);
}

}  // namespace

void run_framework_command(AppImpl& app, WindowImpl& window, const std::string& key, const json& args,
                           std::unique_ptr<Responder> responder) {
  // Assumes key starts with "plugin:" and cuts off that prefix's length: "plugin:window|show"
  // gives group "window" and command "show". A key without '|' is answered as not found.
  const std::string_view rest = std::string_view(key).substr(std::string_view("plugin:").size());
  const auto bar = rest.find('|');
  const Call call{app, window, key, args, *responder};
  if (bar == std::string_view::npos) {
    responder->reject("Command " + key + " not found");
    return;
  }
  const std::string_view group = rest.substr(0, bar);
  const std::string_view command = rest.substr(bar + 1);
  // Every branch below replaces this value.
  Result<json> result = fail("");
  if (group == "event") {
    result = event_command(call, command);
  } else if (group == "app") {
    result = app_command(call, command);
  } else if (group == "window") {
    // The window group shares the responder because in-turn commands answer later, from callbacks.
    // call.responder still refers to the same Responder object, since moving the pointer does not
    // move the object.
    std::shared_ptr<Responder> shared = std::move(responder);
    if (window_command_in_turn(call, command, shared)) return;
    result = window_command(call, command);
    answer_call(*shared, result);
    return;
  } else if (group == "webview") {
    result = webview_command(call, command);
  } else if (group == "dialog" && !app.has_plugin("dialog")) {
    result = fail("plugin dialog not found");
  } else {
    result = unavailable(call);
  }
  answer_call(*responder, result);
}

}  // namespace tarnwick::shell
