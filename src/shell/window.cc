// Windows: one GtkApplicationWindow holding one web view on the program's pages.

#include <algorithm>
#include <variant>

#include "shell/app_impl.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib's macro of that name hides ours.
#undef Status
#endif

namespace tarnwick::shell {
namespace {

// How long a toggle waits for the window manager to report the new state.
// Window managers answer within milliseconds; one that ignores the request
// (a tiling one) leaves the state as it was.
constexpr guint kStateChangeWaitMs = 500;

Status window_gone(const WindowImpl& window) { return fail("window " + window.label + " is closed"); }

// Main thread and an open window, or the reason why not.
Status usable(const WindowImpl& window) {
  // The app and main thread are checked before the window; on_destroy nulls window, so after
  // destruction every guarded Window method returns the window_gone error.
  auto app = window.app.lock();
  if (!app || !app->on_main_thread()) return not_on_main_thread();
  if (!window.window) return window_gone(window);
  return {};
}

// A work-area fill without a window manager counts as maximized, so toggles and is_maximized agree
// on both paths.
bool maximized(const WindowImpl& window) { return window.maximized || window.filled_from.has_value(); }

// Whether a window manager runs that maximizes windows. On a bare X server
// nobody does, and a request would be lost.
bool window_manager_maximizes(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
  if (GDK_IS_X11_SCREEN(screen)) {
    // Asks whether the running window manager advertises this hint; with none running it answers
    // false and the caller fills the work area itself.
    return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_HORZ"));
  }
#endif
  // Any display other than X11 is taken to have a window manager that maximizes.
  return true;
}

// Without a window manager: fills the work area of the window's monitor, or
// puts the window back where it was.
void fill_work_area(WindowImpl& window, bool fill) {
  GtkWindow* gtk_window = window.window;
  if (!fill) {
    // Unfilling a window that was never filled does nothing.
    if (!window.filled_from) return;
    const GdkRectangle was = *window.filled_from;
    // Cleared before the move so maximized() is false from here on.
    window.filled_from.reset();
    gtk_window_move(gtk_window, was.x, was.y);
    gtk_window_resize(gtk_window, was.width, was.height);
    return;
  }
  // A second fill keeps the first saved rectangle instead of saving the filled one.
  if (window.filled_from) return;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(gtk_window));
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(gtk_window));
  // Falls back from the window's monitor to the primary one, then to the first; with none the
  // window stays as it is, filled_from stays empty, and a toggle answers false.
  GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle was{};
  gtk_window_get_position(gtk_window, &was.x, &was.y);
  gtk_window_get_size(gtk_window, &was.width, &was.height);
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  // A window of 800x600 at (100,50) on a monitor whose work area is (0,27) 1920x1053 saves
  // (100,50,800,600), then moves to (0,27) and becomes 1920x1053.
  window.filled_from = was;
  gtk_window_move(gtk_window, area.x, area.y);
  gtk_window_resize(gtk_window, area.width, area.height);
}

// Asks for the state; true when it is already in place (no window manager
// to wait for).
bool request_maximized(WindowImpl& window, bool wanted) {
  if (!window_manager_maximizes(window.window)) {
    fill_work_area(window, wanted);
    return true;
  }
  // With a window manager the new state arrives later, through window-state-event.
  wanted ? gtk_window_maximize(window.window) : gtk_window_unmaximize(window.window);
  return false;
}

using Turns = WindowImpl::Turns;

// Starts queued steps one after another while the window is Idle. A step
// that waits for the window manager leaves the window AwaitingState, and
// the queue rests until that wait ends; this loop never runs inside a step.
void take_turns(WindowImpl& window) {
  Turns& turns = window.turns;
  // Running while a step executes makes nested take_turns calls (from toggle_maximize or in_turn
  // inside the step) only queue; this loop picks those steps up afterwards.
  while (std::holds_alternative<Turns::Idle>(turns.state) && !turns.queued.empty()) {
    std::function<void(WindowImpl&)> step = std::move(turns.queued.front());
    turns.queued.pop_front();
    turns.state = Turns::Running{};
    // Exceptions are swallowed so one failing step does not stall the queue.
    try {
      step(window);
    } catch (...) {
    }
    // A step that set AwaitingState keeps it, and the loop stops until finish_toggle sets Idle.
    if (std::holds_alternative<Turns::Running>(turns.state)) turns.state = Turns::Idle{};
  }
}

// Answers the toggle the window awaits with the state it has now, and lets
// the next step take its turn.
void finish_toggle(WindowImpl& window) {
  auto* awaiting = std::get_if<Turns::AwaitingState>(&window.turns.state);
  // Both the timer and the state event can end a wait; whichever comes second finds no
  // AwaitingState and returns.
  if (!awaiting) return;
  // Moved out first because assigning the state destroys the AwaitingState held in the variant.
  Turns::AwaitingState toggle = std::move(*awaiting);
  // Whatever the answer asks for waits until it is given.
  window.turns.state = Turns::Running{};
  // Non-zero when the state event or on_destroy ends the wait; removing the source runs its
  // destroy notify, which deletes the weak_ptr.
  if (toggle.timer != 0) g_source_remove(toggle.timer);
  try {
    if (window.window) {
      // Answers with the state the window has, not the one wanted: under a window manager that
      // ignores the request, a toggle toward maximized answers false after 500 ms.
      toggle.done(maximized(window));
    } else {
      toggle.done(fail(window_gone(window).error()));
    }
  } catch (...) {
  }
  window.turns.state = Turns::Idle{};
  take_turns(window);
}

// A toggle's turn: answers at once where nothing is to wait for, otherwise
// leaves the window AwaitingState.
void start_toggle(WindowImpl& window, std::function<void(Result<bool>)> done) {
  // Errors are answered at once; take_turns then returns the window from Running to Idle.
  if (Status status = usable(window); !status) return done(fail(status.error()));
  // Each toggle aims for the opposite of the current state, fill included.
  const bool wanted = !maximized(window);
  if (request_maximized(window, wanted)) return done(maximized(window));
  // The timer owns a heap weak_ptr, so a window destroyed before it fires is not touched;
  // weak_from_this needs the WindowImpl owned by a shared_ptr, as create_window makes it.
  const guint timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kStateChangeWaitMs,
      [](gpointer data) -> gboolean {
        if (auto window = static_cast<std::weak_ptr<WindowImpl>*>(data)->lock()) {
          if (auto* awaiting = std::get_if<Turns::AwaitingState>(&window->turns.state)) {
            awaiting->timer = 0;  // removed by returning
            finish_toggle(*window);
          }
        }
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<WindowImpl>(window.weak_from_this()),
      [](gpointer data) { delete static_cast<std::weak_ptr<WindowImpl>*>(data); });
  // The wait ends in on_window_state when the state matches, when the timer fires, or in
  // on_destroy.
  window.turns.state = Turns::AwaitingState{wanted, timer, std::move(done)};
}

void send_window_event(WindowImpl& window, WindowEvent& event) {
  auto app = window.app.lock();
  if (!app) return;
  // The handle shares ownership, so a listener that keeps it keeps the WindowImpl alive.
  Window handle(window.shared_from_this());
  // Each listener gets the same event by reference, so one can prevent a close for close_requested
  // to read; a throwing listener does not stop the rest.
  for (auto& listener : app->window_listeners) {
    try {
      listener(handle, event);
    } catch (...) {
    }
  }
  // The run event goes out after all listeners and carries only the label and kind.
  RunEvent run_event;
  run_event.kind = RunEventKind::kWindowEvent;
  run_event.window_label = window.label;
  run_event.window_event = event.kind();
  app->send_run_event(run_event);
}

void notify(WindowImpl& window, WindowEventKind kind) {
  WindowEvent event(kind);
  send_window_event(window, event);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  // TRUE keeps the window.
  return close_requested(*static_cast<WindowImpl*>(data)) ? FALSE : TRUE;
}

// Held navigations are refused and page answers dropped before view and window are nulled; the
// pending toggle is finished after nulling, so it gets the window_gone error.
void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<WindowImpl*>(data);
  drop_held_navigations(*window);
  drop_page_answers(*window);
  window->window = nullptr;
  window->view = nullptr;
  window->filled_from.reset();
  finish_toggle(*window);  // and the waiting steps find the window gone
  auto app = window->app.lock();
  if (!app) return;
  forget_listeners(*app, window->label);
  bool last = false;
  {
    // windows is changed under the mutex, matched by raw pointer.
    std::lock_guard lock(app->mutex);
    std::erase_if(app->windows, [&](const auto& w) { return w.get() == window; });
    last = app->windows.empty();
  }
  // Sent after removal, so listeners already see the window list without it.
  notify(*window, WindowEventKind::kDestroyed);
  // Closing the last window asks the app to exit with no code.
  if (last) app->request_exit(std::nullopt);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* window = static_cast<WindowImpl*>(data);
  const GdkWindowState state = event->new_window_state;
  // Each flag is recomputed from the new state on every event.
  window->maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  window->minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  window->fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  notify(*window, WindowEventKind::kStateChanged);
  // Only a maximized state that matches the wanted one ends the wait; other changes, such as
  // fullscreen, leave the timer to answer.
  if (const auto* awaiting = std::get_if<Turns::AwaitingState>(&window->turns.state);
      awaiting && maximized(*window) == awaiting->wanted) {
    finish_toggle(*window);
  }
  // FALSE lets GTK's own handling run.
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  notify(*static_cast<WindowImpl*>(data), WindowEventKind::kFocused);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  notify(*static_cast<WindowImpl*>(data), WindowEventKind::kBlurred);
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  // configure-event comes for moves too, yet is reported as kResized.
  notify(*static_cast<WindowImpl*>(data), WindowEventKind::kResized);
  return FALSE;
}

// The page starts window drags from a script call, which carries no event:
// remember when the last button went down so the drag can name it.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  // Connected on both the view and the window, so a press reaching either records its time.
  static_cast<WindowImpl*>(data)->last_button_press_time = event->time;
  return FALSE;
}

// The main web view stays on the app's own pages: no navigation elsewhere
// (links, dropped files, scripts assigning location) and no new windows.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(request);
      auto app = static_cast<WindowImpl*>(data)->app.lock();
      // A missing URI or a gone app refuses the navigation; an allowed one still waits for the
      // protected message.
      if (uri && app && app->pages.allows_navigation(uri)) {
        use_once_protected(*static_cast<WindowImpl*>(data), decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      // TRUE tells WebKit this handler made the decision, which also lets a held decision wait.
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // FALSE leaves responses to WebKit's default handling.
      return FALSE;
  }
  return FALSE;
}

// Returning null means no new view is created.
GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data) {
  // A new document has none of the old page's callbacks.
  if (load_event != WEBKIT_LOAD_COMMITTED) return;
  auto* window = static_cast<WindowImpl*>(data);
  end_page_answers(*window);
  // Runs on every commit, the first load included.
  if (auto app = window->app.lock()) forget_listeners(*app, window->label);
}

void set_icon(GtkWindow* window, const RgbaImage& icon) {
  // The buffer must match exactly: a 16x16 icon needs 16*16*4 = 1024 bytes; any other size, or a
  // non-positive side, leaves the icon unset.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  // The pixbuf keeps its own reference to the bytes, and the window its own to the pixbuf, so both
  // are released here.
  g_bytes_unref(bytes);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

}  // namespace

bool close_requested(WindowImpl& window) {
  WindowEvent event(WindowEventKind::kCloseRequested);
  send_window_event(window, event);
  // True unless a listener prevented the close.
  return !event.close_prevented();
}

std::shared_ptr<WindowImpl> create_window(AppImpl& app, const WindowConfig& config) {
  // make_shared is what later shared_from_this and weak_from_this calls rely on.
  auto window = std::make_shared<WindowImpl>();
  window->app = app.self;
  window->label = config.label;
  window->config = config;

  GtkWidget* widget = gtk_application_window_new(app.gtk_app);
  GtkWindow* gtk_window = GTK_WINDOW(widget);
  window->window = gtk_window;
  gtk_window_set_title(gtk_window, config.title.c_str());
  gtk_window_set_default_size(gtk_window, config.width, config.height);
  // Hints are set only when some bound is given: a missing minimum becomes 0 and a missing maximum
  // G_MAXINT, so max_width 800 alone gives 800 by G_MAXINT.
  if (config.min_width || config.min_height || config.max_width || config.max_height) {
    GdkGeometry geometry{};
    int hints = 0;
    if (config.min_width || config.min_height) {
      geometry.min_width = config.min_width.value_or(0);
      geometry.min_height = config.min_height.value_or(0);
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width || config.max_height) {
      geometry.max_width = config.max_width.value_or(G_MAXINT);
      geometry.max_height = config.max_height.value_or(G_MAXINT);
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(gtk_window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  }
  if (config.center) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(gtk_window, config.resizable);
  gtk_window_set_decorated(gtk_window, config.decorations);
  gtk_window_set_deletable(gtk_window, config.closable);
  gtk_window_set_focus_on_map(gtk_window, config.focus);
  gtk_window_set_accept_focus(gtk_window, config.focusable);
  set_icon(gtk_window, app.context.default_window_icon);

  WebKitUserContentManager* content_manager = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context,
                                            "user-content-manager", content_manager, "settings", settings, nullptr));
  // The view keeps its own references to settings and content manager, so install_bridge can still
  // use content_manager after this unref.
  g_object_unref(settings);
  g_object_unref(content_manager);
  window->view = view;

  // Signal handlers get the raw pointer, not an owning one.
  WindowImpl* raw = window.get();
  install_bridge(*raw, content_manager);
  // Watching and the decide-policy handler are connected before load_uri, so the first navigation
  // passes the page policy and the protected message is not missed.
  watch_web_process(*raw);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(view, "create", G_CALLBACK(on_create_web_view), raw);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), raw);
  g_signal_connect(widget, "button-press-event", G_CALLBACK(on_button_press), raw);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete_event), raw);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), raw);
  g_signal_connect(widget, "window-state-event", G_CALLBACK(on_window_state), raw);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), raw);
  g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), raw);
  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), raw);
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
  add_window_menu_actions(*raw);

  {
    std::lock_guard lock(app.mutex);
    app.windows.push_back(window);
  }
  app.every_window.push_back(window);

  // This first navigation is held in use_once_protected until the web process reports it is
  // protected.
  webkit_web_view_load_uri(view, app.pages.start_uri(config.url).c_str());

  if (config.maximized) gtk_window_maximize(gtk_window);
  if (config.fullscreen) {
    gtk_window_fullscreen(gtk_window);
    // Fullscreen is recorded at once, while maximized is learned from the later state event.
    window->fullscreen = true;
  }
  // The view is shown on its own so that a later show() of a hidden window displays it.
  gtk_widget_show(GTK_WIDGET(view));
  if (config.visible) gtk_widget_show_all(widget);
  if (config.focus) gtk_widget_grab_focus(GTK_WIDGET(view));
  return window;
}

const std::string& Window::label() const { return impl_->label; }

App Window::app() const { return App(impl_->app.lock()); }

GtkWindow* Window::gtk_window() const { return impl_->window; }

WebKitWebView* Window::web_view() const { return impl_->view; }

Status Window::show() {
  TARNWICK_RETURN_IF_ERROR(usable(*impl_));
  gtk_widget_show(GTK_WIDGET(impl_->window));
  return {};
}

Status Window::hide() {
  TARNWICK_RETURN_IF_ERROR(usable(*impl_));
  gtk_widget_hide(GTK_WIDGET(impl_->window));
  return {};
}

Status Window::minimize() {
  TARNWICK_RETURN_IF_ERROR(usable(*impl_));
  gtk_window_iconify(impl_->window);
  return {};
}

Status Window::unminimize() {
  TARNWICK_RETURN_IF_ERROR(usable(*impl_));
  gtk_window_deiconify(impl_->window);
  return {};
}

Status Window::maximize() {
  TARNWICK_RETURN_IF_ERROR(usable(*impl_));
  (void)request_maximized(*impl_, true);
  return {};
}

Status Window::unmaximize() {
  TARNWICK_RETURN_IF_ERROR(usable(*impl_));
  (void)request_maximized(*impl_, false);
  return {};
}

Status Window::set_focus() {
  TARNWICK_RETURN_IF_ERROR(usable(*impl_));
  gtk_window_present(impl_->window);
  return {};
}

Result<bool> Window::is_maximized() const {
  TARNWICK_RETURN_IF_ERROR(usable(*impl_));
  return maximized(*impl_);
}

Result<bool> Window::is_minimized() const {
  TARNWICK_RETURN_IF_ERROR(usable(*impl_));
  return impl_->minimized;
}

Result<bool> Window::is_visible() const {
  TARNWICK_RETURN_IF_ERROR(usable(*impl_));
  return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(impl_->window)));
}

Result<bool> Window::is_focused() const {
  TARNWICK_RETURN_IF_ERROR(usable(*impl_));
  return static_cast<bool>(gtk_window_is_active(impl_->window));
}

void Window::toggle_maximize(std::function<void(Result<bool>)> done) {
  // Queued behind any pending toggle, so two quick toggles run one after the other, the second
  // starting from the state the first left.
  impl_->turns.queued.push_back(
      [done = std::move(done)](WindowImpl& window) mutable { start_toggle(window, std::move(done)); });
  take_turns(*impl_);
}

void Window::in_turn(std::function<void()> step) {
  // Lets a caller order any step after pending toggles.
  impl_->turns.queued.push_back([step = std::move(step)](WindowImpl&) { step(); });
  take_turns(*impl_);
}

Status Window::start_dragging() {
  TARNWICK_RETURN_IF_ERROR(usable(*impl_));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(impl_->window));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(impl_->window));
  if (!pointer || !gdk_window) return fail("window " + impl_->label + " has no pointer to follow");
  GdkModifierType mask{};
  gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
  // Without a held button the window would stick to the pointer until the
  // next click.
  if (!(mask & GDK_BUTTON1_MASK)) return fail("the left mouse button is not down");
  int x = 0, y = 0;
  // Screen coordinates, which begin_move_drag expects as its root position.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(impl_->window, 1, x, y, impl_->last_button_press_time);
  return {};
}

Status Window::close() {
  TARNWICK_RETURN_IF_ERROR(usable(*impl_));
  // The window is checked again because a close listener may already have destroyed it.
  if (close_requested(*impl_) && impl_->window) gtk_widget_destroy(GTK_WIDGET(impl_->window));
  return {};
}

Status Window::set_title(std::string_view title) {
  TARNWICK_RETURN_IF_ERROR(usable(*impl_));
  gtk_window_set_title(impl_->window, std::string(title).c_str());
  return {};
}

Result<std::string> Window::title() const {
  TARNWICK_RETURN_IF_ERROR(usable(*impl_));
  const char* title = gtk_window_get_title(impl_->window);
  // A window without a title reads as an empty string.
  return std::string(title ? title : "");
}

Status Window::eval(std::string script) const {
  // Runs later on the main thread, so no usable check is made and success is returned at once; the
  // captured shared_ptr keeps the WindowImpl alive, and a view gone by then skips the script.
  run_on_main([impl = impl_, script = std::move(script)] {
    if (!impl->view) return;
    webkit_web_view_evaluate_javascript(impl->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
  return {};
}

}  // namespace tarnwick::shell
