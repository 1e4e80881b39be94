#pragma once
// The application layer the program is built on: a GtkApplication whose id is
// the configured identifier, one WebKit web view per window, the page bridge,
// the event emitter, managed state, the message dialog and the tray.
//
// Thread-safety: every GTK and WebKit call happens on the main thread (the thread
// that built and runs the application). The operations marked "any thread"
// marshal themselves onto the main loop; the others return an error when they
// are called elsewhere.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/app_context.h"
#include "shell/invocation.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace tarnwick::shell {

struct AppImpl;
struct WindowImpl;

// The shell's own version, answered to the page's framework-version query.
inline constexpr std::string_view kShellVersion = "1.0.0";

// The scheme and host the embedded front end is served from.
inline constexpr std::string_view kAppScheme = "tarnwick";
inline constexpr std::string_view kAppOrigin = "tarnwick://localhost";

enum class WindowEventKind { kCloseRequested, kDestroyed, kFocused, kBlurred, kResized, kStateChanged };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // Close requests only: the window stays open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

class App;

// A window by handle; cheap to copy. Operations on a window that is gone fail
// with "window <label> is closed".
class Window {
 public:
  explicit Window(std::shared_ptr<WindowImpl> impl) : impl_(std::move(impl)) {}

  const std::string& label() const;
  App app() const;

  Status show();
  Status hide();
  Status minimize();
  Status unminimize();
  Status maximize();
  Status unmaximize();
  Status set_focus();
  // The state the window manager last reported, not the last request.
  // Where no window manager maximizes windows, maximize() fills the
  // monitor's work area and unmaximize() puts the window back; the window
  // then counts as maximized while it fills the area.
  Result<bool> is_maximized() const;
  Result<bool> is_minimized() const;
  Result<bool> is_visible() const;
  Result<bool> is_focused() const;
  // Maximizes a normal window or unmaximizes a maximized one, and calls
  // `done` once the window manager reported the change (or after a short
  // wait when it ignores the request) with the state it reports: unchanged
  // when the change did not happen. Toggles and the steps of in_turn() take
  // turns in the order asked, each acting on what the one before left; none
  // waits inside this call, which returns at once. Main thread.
  void toggle_maximize(std::function<void(Result<bool>)> done);
  // Runs `step` once every toggle asked for earlier has answered: at once
  // when none is under way. Main thread.
  void in_turn(std::function<void()> step);
  // Moves the window with the pointer while the first mouse button stays down.
  Status start_dragging();
  // Goes through the close-request listeners, which may keep the window.
  Status close();
  Status set_title(std::string_view title);
  Result<std::string> title() const;
  // Any thread. Runs a script in the page; its result is not awaited.
  Status eval(std::string script) const;

  // Main thread only; null once the window is gone.
  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const;

 private:
  std::shared_ptr<WindowImpl> impl_;
};

enum class MessageKind { kInfo, kWarning, kError };

// With a cancel button, the cancel button is the default and has the focus,
// so that a stray Enter or Space never confirms.
struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::kInfo;
  std::string ok_label = "OK";
  std::optional<std::string> cancel_label;  // a second button when set
  std::optional<std::string> parent_label;  // a window to be modal for; none: parentless
  // For this long after the dialog appears, key presses and the OK button
  // (shown insensitive) do nothing.
  std::chrono::milliseconds input_delay{0};
};

// Takes a message dialog down before it is answered, from any thread: it
// closes as if refused (its answer is false), and one not shown yet never
// appears. Made by the caller and handed to App::message_dialog.
class DialogDismissal : public std::enable_shared_from_this<DialogDismissal> {
 public:
  // Any thread. The dialog goes on the main thread, at once when called
  // there; once the loop has ended, nothing happens.
  void dismiss();

 private:
  friend struct DialogDismissalAccess;
  // Main thread only.
  bool dismissed_ = false;
  GtkWidget* dialog_ = nullptr;
};

struct TrayMenuItem {
  std::string id;
  std::string label;
};

struct TrayOptions {
  std::string id;
  std::vector<TrayMenuItem> items;
  std::function<void(App&, const std::string& item_id)> on_menu_event;
  std::optional<RgbaImage> icon;
  std::string title;  // the indicator has no tooltip; hosts may show the title on hover
};

enum class RunEventKind { kReady, kReopen, kExitRequested, kExit, kWindowEvent };

class RunEvent {
 public:
  RunEventKind kind = RunEventKind::kReady;
  std::optional<int> exit_code;  // kExitRequested: set when exit(code) asked for it
  std::string window_label;      // kWindowEvent
  WindowEventKind window_event = WindowEventKind::kCloseRequested;

  void prevent_exit() { exit_prevented_ = true; }
  bool exit_prevented() const { return exit_prevented_; }

 private:
  bool exit_prevented_ = false;
};

using RunEventHandler = std::function<void(App&, RunEvent&)>;
using WindowEventListener = std::function<void(Window&, WindowEvent&)>;
using SetupStep = std::function<Status(App&)>;

// The application handle; cheap to copy, usable from any thread for the
// operations marked so.
class App {
 public:
  explicit App(std::shared_ptr<AppImpl> impl) : impl_(std::move(impl)) {}

  const AppContext& context() const;

  // Any thread.
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;

  // Managed state, one value per type; the first registration stays.
  // Any thread.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }

  // Any thread: delivers the event to every page listener of that name.
  void emit(std::string event, nlohmann::json payload) const;
  // Any thread: delivers the event to the listeners in the window labelled so.
  void emit_to(std::string label, std::string event, nlohmann::json payload) const;

  // Any thread. Shows a message dialog on the main thread (never blocking it)
  // and calls on_answer there once: true for the ok button, false otherwise.
  // Fails when the dialog plug-in is not registered or the loop has ended.
  // `dismissal`, when given, can take the dialog down later.
  Status message_dialog(MessageDialog dialog, std::function<void(bool)> on_answer,
                        std::shared_ptr<DialogDismissal> dismissal = nullptr) const;

  // Main thread. The tray stays until the program ends.
  Result<std::string> build_tray(TrayOptions options) const;

  // Any thread. Ends the run with this exit code (after the exit request).
  void exit(int code) const;

  // Runs the loop until the application ends; returns the exit code.
  int run(RunEventHandler on_event);

  const std::shared_ptr<AppImpl>& impl() const { return impl_; }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;

  std::shared_ptr<AppImpl> impl_;
};

struct Plugin {
  std::string name;
};

// The native message-dialog plug-in: App::message_dialog works only with it.
Plugin dialog_plugin();

class Builder {
 public:
  Builder& plugin(Plugin plugin);
  Builder& invoke_handler(CommandHandler handler);
  Builder& on_window_event(WindowEventListener listener);
  Builder& setup(SetupStep step);
  // Opens the display and prepares the application; windows are created when
  // it runs. Fails without a display or with a configuration GTK cannot take.
  Result<App> build(AppContext context);

 private:
  std::vector<Plugin> plugins_;
  CommandHandler handler_;
  std::vector<WindowEventListener> window_listeners_;
  SetupStep setup_;
};

// Any thread: runs fn on the main loop (directly when called there), never on
// another thread. Once the loop has ended for good, fn is dropped unrun.
void run_on_main(std::function<void()> fn);

}  // namespace tarnwick::shell
