#pragma once
// Internals shared by the shell's translation units. Not for the program.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <variant>
#include <vector>

#include "shell/app.h"
#include "shell/page_origin.h"
#include "shell/web_process_protection.h"

namespace tarnwick::shell {

class PageAnswers;

struct WindowImpl : std::enable_shared_from_this<WindowImpl> {
  std::weak_ptr<AppImpl> app;
  std::string label;
  WindowConfig config;
  GtkWindow* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  // What the window manager last reported (window-state-event).
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  // Where no window manager maximizes windows (a bare X server), the window
  // fills its monitor's work area itself; the place it had before.
  std::optional<GdkRectangle> filled_from;
  guint32 last_button_press_time = GDK_CURRENT_TIME;
  // The calls of the window's pages still to be answered (bridge.cc), from
  // its bridge's start until the window closes. Held here alone: other
  // threads reach it only through weak links.
  std::shared_ptr<PageAnswers> answers;

  // Operations that act on the state an earlier one leaves (toggles, and
  // questions asked after them) take turns in the order asked (window.cc).
  // One turn is under way at a time:
  //   Idle           -> Running           the next queued step starts
  //   Running        -> Idle              the step ended where it ran
  //   Running        -> AwaitingState     a toggle asked the window manager
  //   AwaitingState  -> Running -> Idle   its report, its timer or the
  //                                       window's end answers the toggle
  // Steps queued meanwhile (also from inside a step or an answer) wait for
  // Idle, so none runs inside another.
  struct Turns {
    struct Idle {};
    struct Running {};
    struct AwaitingState {
      bool wanted = false;  // maximized or not
      guint timer = 0;      // gives up on a window manager that ignores it
      std::function<void(Result<bool>)> done;
    };
    std::variant<Idle, Running, AwaitingState> state;
    std::deque<std::function<void(WindowImpl&)>> queued;
  };
  Turns turns;

  // Whether the view's web process said it is protected, and the navigations
  // waiting for that (shell/web_process_protection.h).
  bool web_process_protected = false;
  std::vector<WebKitPolicyDecision*> held_navigations;
};

// One page listener from "plugin:event|listen".
struct EventListener {
  std::uint64_t id;
  std::string event;
  std::uint64_t handler;  // the page's callback id
  std::string window_label;
};

struct TrayImpl;

struct AppImpl {
  AppContext context;
  std::vector<std::string> plugins;
  CommandHandler handler;
  std::vector<WindowEventListener> window_listeners;
  SetupStep setup;
  RunEventHandler on_event;

  GtkApplication* gtk_app = nullptr;
  WebKitWebContext* web_context = nullptr;
  PageOrigin pages = PageOrigin::app_scheme();  // where the windows' pages come from
  std::thread::id main_thread;
  std::weak_ptr<AppImpl> self;
  std::atomic<bool> loop_ended{false};  // nothing queued for the main loop runs any more

  mutable std::mutex mutex;                          // guards windows and states
  std::vector<std::shared_ptr<WindowImpl>> windows;  // open windows
  std::map<std::type_index, std::shared_ptr<void>> states;

  // Main thread only.
  std::vector<std::shared_ptr<WindowImpl>> every_window;  // kept until the app goes
  std::vector<EventListener> listeners;
  std::uint64_t next_listener_id = 1;
  std::vector<std::shared_ptr<TrayImpl>> trays;
  WebExtensionFolder web_extensions;
  bool told_unprotected = false;
  bool activated = false;
  bool exiting = false;
  int exit_code = 0;

  ~AppImpl();

  App handle() { return App(self.lock()); }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
  bool has_plugin(std::string_view name) const;
  std::shared_ptr<WindowImpl> find_window(std::string_view label) const;
  void send_run_event(RunEvent& event);
  // Asks the run-event handler, then ends the loop unless it was prevented.
  void request_exit(std::optional<int> code);
};

// window.cc
std::shared_ptr<WindowImpl> create_window(AppImpl& app, const WindowConfig& config);
// Runs the close-request listeners; true when the window may close.
bool close_requested(WindowImpl& window);

// bridge.cc
void install_bridge(WindowImpl& window, WebKitUserContentManager* content_manager);
// The window's page is gone (a new document, or its web process ended): its
// late answers go as they come.
void end_page_answers(WindowImpl& window);
// The window is closing: the replies still held are let go, and later
// answers find nothing to go to. Main thread.
void drop_page_answers(WindowImpl& window);

// framework_commands.cc
void run_framework_command(AppImpl& app, WindowImpl& window, const std::string& key, const nlohmann::json& args,
                           std::unique_ptr<Responder> responder);

// events.cc: main thread.
std::uint64_t add_listener(AppImpl& app, std::string event, std::uint64_t handler, std::string window_label);
void remove_listener(AppImpl& app, std::string_view event, std::uint64_t id);
void forget_listeners(AppImpl& app, std::string_view window_label);
void deliver_event(AppImpl& app, const std::string* window_label, const std::string& event,
                   const nlohmann::json& payload);

// scheme.cc
void register_app_scheme(AppImpl& app);

// downloads.cc: a download from a page asks where to save it.
void handle_downloads(AppImpl& app);

// tray.cc: the menu of a built tray, for tests; null when there is none.
GtkMenu* tray_menu(AppImpl& app, std::string_view id);

// menu.cc
void install_default_menu(AppImpl& app);
void add_window_menu_actions(WindowImpl& window);

Status not_on_main_thread();

}  // namespace tarnwick::shell
