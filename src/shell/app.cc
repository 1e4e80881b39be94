#include "shell/app.h"

#include <glib/gstdio.h>

#include <algorithm>
#include <cstdlib>

#include "platform/main_context.h"
#include "shell/app_impl.h"
#include "shell/web_process_protection.h"
#include "shell/web_sandbox.h"

namespace tarnwick::shell {
namespace {

std::string user_folder(const char* base, const std::string& identifier) {
  gchar* path = g_build_filename(base, identifier.c_str(), nullptr);
  std::string result(path);
  g_free(path);
  return result;
}

// The web view keeps its storage (local storage, IndexedDB, cookies) in the
// user's data folder under the identifier, so the front end's data survives
// restarts.
WebKitWebContext* make_web_context(const AppContext& context) {
  const bool incognito = std::any_of(context.windows.begin(), context.windows.end(),
                                     [](const WindowConfig& w) { return w.create && w.incognito; });
  WebKitWebsiteDataManager* data_manager = nullptr;
  if (incognito) {
    data_manager = webkit_website_data_manager_new_ephemeral();
  } else {
    const std::string data_dir = user_folder(g_get_user_data_dir(), context.identifier);
    const std::string cache_dir = user_folder(g_get_user_cache_dir(), context.identifier);
    data_manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                   cache_dir.c_str(), nullptr);
  }
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Whether the page's processes can run sandboxed is found out while the
  // application starts; the windows wait for the answer (on_activate).
  start_web_sandbox_check();
  return web_context;
}

void on_startup(GApplication*, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  // The loop ends only through request_exit, so that the exit request can be
  // answered (and a hidden window keeps the program alive).
  g_application_hold(G_APPLICATION(app->gtk_app));
  install_default_menu(*app);
}

void on_activate(GApplication*, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  if (app->activated) {
    // A second launch of the program lands here in the first instance.
    RunEvent event;
    event.kind = RunEventKind::kReopen;
    app->send_run_event(event);
    return;
  }
  app->activated = true;
  // The page's processes run in a sandbox (own namespaces, a read-only view
  // of the system, a system-call filter) when this machine allows one; it
  // must be chosen before the first web view.
  webkit_web_context_set_sandbox_enabled(app->web_context, web_sandbox_check().usable);
  open_web_extensions_to_sandbox(*app);
  for (const WindowConfig& config : app->context.windows) {
    if (config.create) create_window(*app, config);
  }
  if (app->context.assets) app->context.assets->setup();
  if (app->setup) {
    App handle = app->handle();
    const Status status = app->setup(handle);
    if (!status) {
      app->exit_code = 1;
      app->exiting = true;
      g_application_quit(G_APPLICATION(app->gtk_app));
      return;
    }
  }
  RunEvent ready;
  ready.kind = RunEventKind::kReady;
  app->send_run_event(ready);
}

// Windows left when the loop ends go quietly: no more events reach the
// program for them.
void close_remaining_windows(AppImpl& app) {
  for (const auto& window : app.every_window) {
    if (!window->window) continue;
    GtkWidget* widget = GTK_WIDGET(window->window);
    WebKitWebView* view = window->view;
    g_signal_handlers_disconnect_by_data(widget, window.get());
    g_signal_handlers_disconnect_by_data(view, window.get());
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view), window.get());
    drop_held_navigations(*window);
    drop_page_answers(*window);
    window->window = nullptr;
    window->view = nullptr;
    gtk_widget_destroy(widget);
  }
  std::lock_guard lock(app.mutex);
  app.windows.clear();
}

}  // namespace

Status not_on_main_thread() { return fail("window operations run on the main thread"); }

AppImpl::~AppImpl() {
  if (web_context) g_object_unref(web_context);
  if (gtk_app) g_object_unref(gtk_app);
}

bool AppImpl::has_plugin(std::string_view name) const {
  return std::find(plugins.begin(), plugins.end(), name) != plugins.end();
}

std::shared_ptr<WindowImpl> AppImpl::find_window(std::string_view label) const {
  std::lock_guard lock(mutex);
  for (const auto& window : windows) {
    if (window->label == label) return window;
  }
  return nullptr;
}

void AppImpl::send_run_event(RunEvent& event) {
  if (!on_event) return;
  App app = handle();
  try {
    on_event(app, event);
  } catch (...) {
    // Nothing may unwind through a GTK callback.
  }
}

void AppImpl::request_exit(std::optional<int> code) {
  if (exiting) return;
  RunEvent event;
  event.kind = RunEventKind::kExitRequested;
  event.exit_code = code;
  send_run_event(event);
  if (event.exit_prevented()) return;
  exiting = true;
  exit_code = code.value_or(0);
  g_application_quit(G_APPLICATION(gtk_app));
}

const AppContext& App::context() const { return impl_->context; }

std::optional<Window> App::get_window(std::string_view label) const {
  auto window = impl_->find_window(label);
  if (!window) return std::nullopt;
  return Window(std::move(window));
}

std::vector<std::string> App::window_labels() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> labels;
  for (const auto& window : impl_->windows) labels.push_back(window->label);
  return labels;
}

bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
  std::lock_guard lock(impl_->mutex);
  const auto found = impl_->states.find(type);
  return found == impl_->states.end() ? nullptr : found->second;
}

void App::emit(std::string event, nlohmann::json payload) const {
  run_on_main([impl = impl_, event = std::move(event), payload = std::move(payload)] {
    deliver_event(*impl, nullptr, event, payload);
  });
}

void App::emit_to(std::string label, std::string event, nlohmann::json payload) const {
  run_on_main([impl = impl_, label = std::move(label), event = std::move(event), payload = std::move(payload)] {
    deliver_event(*impl, &label, event, payload);
  });
}

void App::exit(int code) const {
  run_on_main([impl = impl_, code] { impl->request_exit(code); });
}

int App::run(RunEventHandler on_event) {
  impl_->on_event = std::move(on_event);
  GApplication* gapp = G_APPLICATION(impl_->gtk_app);
  g_signal_connect(gapp, "startup", G_CALLBACK(on_startup), impl_.get());
  g_signal_connect(gapp, "activate", G_CALLBACK(on_activate), impl_.get());
  const int status = g_application_run(gapp, 0, nullptr);
  impl_->loop_ended = true;
  // Work handed over from now on would never run: drop it, so that nobody
  // waits for it, rather than run GTK code on some other thread.
  platform::close_main_context_handover();
  if (!impl_->activated) return status;  // a second launch handed over to the first
  close_remaining_windows(*impl_);
  RunEvent event;
  event.kind = RunEventKind::kExit;
  impl_->send_run_event(event);
  return impl_->exit_code;
}

Plugin dialog_plugin() { return Plugin{"dialog"}; }

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::on_window_event(WindowEventListener listener) {
  window_listeners_.push_back(std::move(listener));
  return *this;
}

Builder& Builder::setup(SetupStep step) {
  setup_ = std::move(step);
  return *this;
}

Result<App> Builder::build(AppContext context) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail(std::string("cannot open display") +
                (display && *display ? std::string(" ") + display : std::string()));
  }
  if (!g_application_id_is_valid(context.identifier.c_str())) {
    return fail("invalid application identifier: " + context.identifier);
  }
  for (std::size_t i = 0; i < context.windows.size(); ++i) {
    if (context.windows[i].label.empty()) return fail("a window has no label");
    for (std::size_t j = 0; j < i; ++j) {
      if (context.windows[j].label == context.windows[i].label) {
        return fail("two windows share the label " + context.windows[i].label);
      }
    }
  }
  // Names are process-wide and may be set once.
  if (!g_get_prgname()) g_set_prgname(context.identifier.c_str());
  // Windows carry the application id as their X11 class (WM_CLASS), so that
  // desktops match them with the desktop entry's StartupWMClass.
  gdk_set_program_class(context.identifier.c_str());
  static const bool named = (g_set_application_name(context.product_name.c_str()), true);
  (void)named;

  // A loop is going to run again (tests build one application after another).
  platform::open_main_context_handover();
  auto impl = std::make_shared<AppImpl>();
  impl->self = impl;
  impl->main_thread = std::this_thread::get_id();
  for (const Plugin& plugin : plugins_) impl->plugins.push_back(plugin.name);
  impl->handler = std::move(handler_);
  impl->window_listeners = std::move(window_listeners_);
  impl->setup = std::move(setup_);
  impl->gtk_app = gtk_application_new(context.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  impl->context = std::move(context);
  impl->web_context = make_web_context(impl->context);
  protect_web_processes(*impl);
  if (impl->context.development.use_dev_server) {
    impl->pages = PageOrigin::dev_server(impl->context.development.dev_url);
  }
  register_app_scheme(*impl);
  handle_downloads(*impl);
  return App(std::move(impl));
}

void run_on_main(std::function<void()> fn) { platform::run_on_main_context(std::move(fn)); }

}  // namespace tarnwick::shell
