// The shell in a real window (run inside tests/support/with-desktop.sh): the
// bridge, framework commands and their admission, events from other threads,
// window operations, close requests, dialogs, the tray, managed state,
// navigation limits and a second launch. The page reports to the test through
// a test-only command "report".

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "shell/app.h"
#include "shell/app_impl.h"
#include "tests/support/child_process.h"
#include "tests/support/main_loop.h"

namespace tarnwick::shell {
namespace {

using nlohmann::json;

class FakeFiles final : public EmbeddedFiles {
 public:
  explicit FakeFiles(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  std::optional<std::string> get(std::string_view path) const override {
    const auto found = files_.find(std::string(path));
    if (found == files_.end()) return std::nullopt;
    return found->second;
  }
  std::vector<std::pair<std::string_view, ByteView>> list() const override { return {}; }
  std::vector<CspHashSource> hash_sources(std::string_view) const override { return {}; }

 private:
  std::map<std::string, std::string> files_;
};

// Admits the listed framework commands for the window "main" only.
class FakePermissions final : public CommandPermissions {
 public:
  explicit FakePermissions(std::set<std::string> keys) : keys_(std::move(keys)) {}
  bool admits(std::string_view key, const CallOrigin& origin) const override {
    return origin.local && origin.window_label == "main" && keys_.contains(std::string(key));
  }

 private:
  std::set<std::string> keys_;
};

constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>t</title></head><body>"
    "<script src=\"./test.js\"></script></body></html>";

// Helpers every test page gets: call(), report() and done().
constexpr char kPrelude[] = R"JS(
const ipc = window.__TARNWICK_IPC__;
const call = (cmd, args) => ipc.invoke(cmd, args).then((ok) => ({ ok }), (err) => ({ err }));
const report = (value) => ipc.invoke("report", { value });
const done = () => ipc.invoke("done", {});
)JS";

std::string test_identifier() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("app.tarnwick.test.") + info->name();
}

AppContext make_context(const std::string& identifier, const std::string& script) {
  AppContext context;
  context.product_name = "Tarnwick";
  context.version_text = "1.2.14";
  context.identifier = identifier;
  context.package.name = "Tarnwick";
  context.package.version = SemanticVersion{1, 2, 14, "", ""};
  WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = "Tarnwick";
  window.width = 640;
  window.height = 420;
  window.min_width = 380;
  window.min_height = 300;
  window.center = true;
  context.windows.push_back(window);
  context.security.content_security_policy = "default-src 'self'; script-src 'self'";
  context.assets = std::make_shared<FakeFiles>(
      std::map<std::string, std::string>{{"/index.html", kPage}, {"/test.js", std::string(kPrelude) + script}});
  context.permissions = std::make_shared<FakePermissions>(
      std::set<std::string>{"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:app|version",
                            "plugin:app|name", "plugin:window|is_maximized", "plugin:window|inner_size",
                            "plugin:window|title", "plugin:window|internal_toggle_maximize"});
  return context;
}

using tarnwick::testing::spin_for;
using tarnwick::testing::spin_until;

// Real pointer and key input through XTEST, as a user gives it.
void xdotool(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "xdotool");
  (void)tarnwick::testing::run_command(arguments, {.in = tarnwick::testing::Stream::kNull});
}

// A toggle's answer, waited for by running the test's loop.
json toggled(Window& window) {
  std::optional<Result<bool>> answer;
  window.toggle_maximize([&](Result<bool> state) { answer = std::move(state); });
  spin_until([&] { return answer.has_value(); });
  return answer && *answer ? json(**answer) : json(nullptr);
}

// Runs fn from the main loop once the current callback has returned.
void later(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class ShellWindowTest : public ::testing::Test {
 protected:
  // Builds and runs an app whose page runs `script`; returns the exit code.
  int run_app(const std::string& script) {
    Builder builder;
    builder.plugin(dialog_plugin());
    builder.invoke_handler([this](Invocation& call) { return handle(call); });
    for (auto& listener : window_listeners_) builder.on_window_event(listener);
    builder.setup([this](App& app) {
      setup_ran_ = true;
      setup_saw_main_ = app.get_window("main").has_value();
      return Status{};
    });
    auto app = builder.build(make_context(test_identifier(), script));
    EXIT_ON_FAILURE(app);
    if (before_run_) before_run_(*app);
    guard_ = g_timeout_add_seconds(
        60,
        [](gpointer data) -> gboolean {
          static_cast<App*>(data)->exit(99);
          return G_SOURCE_REMOVE;
        },
        &*app);
    const int code = app->run([this](App& a, RunEvent& event) {
      events_.push_back(event.kind);
      if (event.kind == RunEventKind::kReady && on_ready_) on_ready_(a);
      if (on_run_event_) on_run_event_(a, event);
    });
    g_source_remove(guard_);
    return code;
  }

  bool handle(Invocation& call) {
    const std::string name(call.name);
    const json args = json::parse(call.args_json);
    if (name == "report") {
      reports_.push_back(args["value"]);
      call.responder->resolve("null");
      return true;
    }
    if (name == "done") {
      call.responder->resolve("null");
      call.app.exit(0);
      return true;
    }
    if (on_call_) return on_call_(call, name, args);
    return false;
  }

  static void EXIT_ON_FAILURE(const Result<App>& app) { ASSERT_TRUE(app) << app.error(); }

  std::vector<json> reports_;
  std::vector<RunEventKind> events_;
  std::vector<WindowEventListener> window_listeners_;
  std::function<bool(Invocation&, const std::string&, const json&)> on_call_;
  std::function<void(App&)> on_ready_;
  std::function<void(App&)> before_run_;
  std::function<void(App&, RunEvent&)> on_run_event_;
  bool setup_ran_ = false;
  bool setup_saw_main_ = false;
  guint guard_ = 0;
};

TEST_F(ShellWindowTest, BridgeAnswersProgramAndFrameworkCommands) {
  on_call_ = [](Invocation& call, const std::string& name, const json&) {
    if (name == "echo") {
      call.responder->resolve(std::string(call.args_json));
      return true;
    }
    if (name == "refuse") {
      call.responder->reject("無法完成");
      return true;
    }
    if (name == "later") {
      // Answered from another thread after the handler returned.
      std::thread([responder = std::move(call.responder)]() mutable { responder->resolve("42"); }).detach();
      return true;
    }
    return false;
  };
  const int code = run_app(R"JS(
(async () => {
  const out = {};
  out.echo = await call("echo", { a: [1, "b"], s: "é\u2028" });
  out.noargs = await call("echo");
  out.refuse = await call("refuse", {});
  out.later = await call("later", {});
  out.unknown = await call("vault_agent", {});
  out.caps = await call("VAULT_AGENT_STATUS", {});
  out.version = await call("plugin:app|version", {});
  out.name = await call("plugin:app|name", {});
  out.maximized = await call("plugin:window|is_maximized", {});
  out.size = await call("plugin:window|inner_size", {});
  for (const key of ["plugin:window|close", "plugin:window|minimize", "plugin:window|start_dragging",
                     "plugin:window|toggle_maximize", "plugin:dialog|message", "plugin:app|exit",
                     "plugin:webview|create_webview_window"]) {
    out[key] = await call(key, {});
  }
  out.ipcKeys = Object.keys(ipc).sort();
  out.frozen = Object.isFrozen(ipc);
  await report(out);
  await done();
})();
)JS");
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(setup_ran_);
  EXPECT_TRUE(setup_saw_main_);
  ASSERT_EQ(reports_.size(), 1u);
  const json& out = reports_[0];
  EXPECT_EQ(out["echo"]["ok"], json::parse(R"({"a":[1,"b"],"s":"é\u2028"})"));
  EXPECT_EQ(out["noargs"]["ok"], json::object());
  EXPECT_EQ(out["refuse"]["err"], "無法完成");
  EXPECT_EQ(out["later"]["ok"], 42);
  EXPECT_EQ(out["unknown"]["err"], "Command vault_agent not found");
  EXPECT_EQ(out["caps"]["err"], "Command VAULT_AGENT_STATUS not found");
  EXPECT_EQ(out["version"]["ok"], "1.2.14");
  EXPECT_EQ(out["name"]["ok"], "Tarnwick");
  EXPECT_EQ(out["maximized"]["ok"], false);
  EXPECT_GT(out["size"]["ok"]["width"].get<int>(), 0);
  for (const char* key : {"plugin:window|close", "plugin:window|minimize", "plugin:window|start_dragging",
                          "plugin:window|toggle_maximize", "plugin:dialog|message", "plugin:app|exit",
                          "plugin:webview|create_webview_window"}) {
    EXPECT_EQ(out[key]["err"], std::string("Command ") + key + " not allowed by ACL") << key;
  }
  EXPECT_EQ(out["ipcKeys"], json::parse(R"(["invoke","transformCallback"])"));
  EXPECT_EQ(out["frozen"], true);
  EXPECT_EQ(events_.front(), RunEventKind::kReady);
  EXPECT_EQ(events_.back(), RunEventKind::kExit);
}

TEST_F(ShellWindowTest, EventsEmittedFromAnyThreadReachListenersUntilUnlisten) {
  std::vector<std::thread> threads;
  on_call_ = [&](Invocation& call, const std::string& name, const json& args) {
    if (name != "emit_from_thread") return false;
    App app = call.app;
    threads.emplace_back([app, payload = args["payload"]] { app.emit("vault-system-lock", payload); });
    call.responder->resolve("null");
    return true;
  };
  const int code = run_app(R"JS(
(async () => {
  const seen = [];
  const handler = ipc.transformCallback((event) => seen.push(event));
  const other = ipc.transformCallback((event) => seen.push({ other: event.event }));
  const id = (await call("plugin:event|listen",
                         { event: "vault-system-lock", target: { kind: "Any" }, handler })).ok;
  await call("plugin:event|listen", { event: "vault-agent-used", target: { kind: "Any" }, handler: other });
  const bad = await call("plugin:event|listen", { event: "bad name!", target: { kind: "Any" }, handler });
  await call("emit_from_thread", { payload: { reason: "screen-lock" } });
  while (seen.length < 1) await new Promise((r) => setTimeout(r, 10));
  await call("plugin:event|emit", { event: "vault-system-lock", payload: { reason: "page" } });
  while (seen.length < 2) await new Promise((r) => setTimeout(r, 10));
  const unlisten = await call("plugin:event|unlisten", { event: "vault-system-lock", eventId: id });
  await call("emit_from_thread", { payload: { reason: "tray" } });
  await new Promise((r) => setTimeout(r, 500));
  await report({ id, seen, bad, unlisten });
  await done();
})();
)JS");
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(code, 0);
  ASSERT_EQ(reports_.size(), 1u);
  const json& out = reports_[0];
  ASSERT_TRUE(out["id"].is_number());
  const json expected = json::array({
      {{"event", "vault-system-lock"}, {"id", out["id"]}, {"payload", {{"reason", "screen-lock"}}}},
      {{"event", "vault-system-lock"}, {"id", out["id"]}, {"payload", {{"reason", "page"}}}},
  });
  EXPECT_EQ(out["seen"], expected);
  EXPECT_TRUE(out["bad"].contains("err"));
  EXPECT_EQ(out["unlisten"]["ok"], nullptr);
}

TEST_F(ShellWindowTest, WindowOperationsTrackStateAndCloseGoesThroughListeners) {
  bool keep_open = true;
  int close_requests = 0;
  window_listeners_.push_back([&](Window&, WindowEvent& event) {
    if (event.kind() != WindowEventKind::kCloseRequested) return;
    ++close_requests;
    if (keep_open) event.prevent_close();
  });
  std::map<std::string, json> seen;
  std::optional<std::optional<int>> exit_request;
  on_run_event_ = [&](App&, RunEvent& event) {
    if (event.kind == RunEventKind::kExitRequested) exit_request = event.exit_code;
  };
  on_call_ = [&](Invocation& call, const std::string& name, const json&) {
    if (name != "start") return false;
    call.responder->resolve("null");
    Window window = call.window;
    App app = call.app;
    later([&, window, app]() mutable {
      EXPECT_EQ(window.label(), "main");
      seen["title"] = *window.title();
      ASSERT_TRUE(window.set_title(""));
      seen["title_after"] = *window.title();
      seen["toggle1"] = toggled(window);
      seen["max_now"] = *window.is_maximized();
      seen["toggle2"] = toggled(window);
      seen["max_after"] = *window.is_maximized();
      ASSERT_TRUE(window.maximize());
      // The window manager confirms through a window-state event.
      seen["gtk_max"] = spin_until([&] { return gtk_window_is_maximized(window.gtk_window()); });
      ASSERT_TRUE(window.unmaximize());
      spin_until([&] { return !gtk_window_is_maximized(window.gtk_window()); });
      ASSERT_TRUE(window.minimize());
      seen["min"] = spin_until([&] {
        GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
        return (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0;
      });
      seen["is_min"] = spin_until([&] { return *window.is_minimized(); });
      ASSERT_TRUE(window.unminimize());
      ASSERT_TRUE(window.set_focus());
      seen["unmin"] = spin_until([&] { return !*window.is_minimized(); });
      seen["drag_without_button"] = !window.start_dragging().has_value();
      ASSERT_TRUE(window.hide());
      seen["hidden"] = !*window.is_visible();
      ASSERT_TRUE(window.show());
      ASSERT_TRUE(window.close());
      seen["kept"] = app.get_window("main").has_value();
      keep_open = false;
      ASSERT_TRUE(window.close());
      seen["gone"] = !app.get_window("main").has_value();
      seen["op_after_close"] = window.show().error();
    });
    return true;
  };
  const int code = run_app(R"JS(call("start", {});)JS");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen["title"], "Tarnwick");
  EXPECT_EQ(seen["title_after"], "");
  EXPECT_EQ(seen["toggle1"], true);
  EXPECT_EQ(seen["max_now"], true);
  EXPECT_EQ(seen["toggle2"], false);
  EXPECT_EQ(seen["max_after"], false);
  EXPECT_EQ(seen["gtk_max"], true);
  EXPECT_EQ(seen["min"], true);
  EXPECT_EQ(seen["is_min"], true);
  EXPECT_EQ(seen["unmin"], true);
  EXPECT_EQ(seen["drag_without_button"], true);
  EXPECT_EQ(seen["hidden"], true);
  EXPECT_EQ(seen["kept"], true);
  EXPECT_EQ(seen["gone"], true);
  EXPECT_EQ(seen["op_after_close"], "window main is closed");
  EXPECT_EQ(close_requests, 2);
  // Closing the last window asks to exit, without an exit code.
  ASSERT_TRUE(exit_request.has_value());
  EXPECT_FALSE(exit_request->has_value());
}

// Under with-desktop.sh with TARNWICK_DESKTOP_WM=none there is no window
// manager: nobody grants a maximize or a minimize.
bool window_manager_running() {
  const char* wm = std::getenv("TARNWICK_DESKTOP_WM");
  return wm == nullptr || std::string_view(wm) != "none";
}

// The answers come from the state the window manager reports, not from the
// request. Where none runs, the window fills the work area itself when
// maximized, and a minimize is refused silently. (The second case runs as its
// own ctest entry on a bare X server.)
TEST_F(ShellWindowTest, MaximizedStateIsTheOneTheWindowManagerReports) {
  std::map<std::string, json> seen;
  on_ready_ = [&](App& app) {
    later([&, app] {
      Window window = *app.get_window("main");
      // Mapped first, so the request goes to the window manager.
      spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window.gtk_window())) != 0; });
      int width = 0, height = 0;
      gtk_window_get_size(window.gtk_window(), &width, &height);
      seen["toggle1"] = toggled(window);
      seen["is1"] = *window.is_maximized();
      seen["gtk1"] = static_cast<bool>(gtk_window_is_maximized(window.gtk_window()));
      spin_until([&] {
        int w = 0, h = 0;
        gtk_window_get_size(window.gtk_window(), &w, &h);
        return w > width && h > height;
      });
      int w = 0, h = 0;
      gtk_window_get_size(window.gtk_window(), &w, &h);
      seen["grew"] = w > 1000 && h > 800;  // most of the 1600x1000 screen
      seen["toggle2"] = toggled(window);
      seen["is2"] = *window.is_maximized();
      seen["size_back"] = spin_until([&] {
        gtk_window_get_size(window.gtk_window(), &w, &h);
        return w == width && h == height;
      });
      ASSERT_TRUE(window.maximize());
      seen["right_after_request"] = *window.is_maximized();
      seen["later"] = spin_until([&] { return *window.is_maximized(); });
      ASSERT_TRUE(window.unmaximize());
      ASSERT_TRUE(window.minimize());
      seen["min_right_after_request"] = *window.is_minimized();
      if (window_manager_running()) {
        seen["min_later"] = spin_until([&] { return *window.is_minimized(); });
      } else {
        // Nobody would report it: a moment shows that nothing happens.
        spin_for(std::chrono::milliseconds(300));
        seen["min_later"] = *window.is_minimized();
      }
      app.exit(0);
    });
  };
  ASSERT_EQ(run_app(""), 0);
  const bool wm = window_manager_running();
  EXPECT_EQ(seen["toggle1"], true);
  EXPECT_EQ(seen["is1"], true);
  EXPECT_EQ(seen["gtk1"], wm);
  EXPECT_EQ(seen["grew"], true);
  EXPECT_EQ(seen["toggle2"], false);
  EXPECT_EQ(seen["is2"], false);
  EXPECT_EQ(seen["size_back"], true);
  EXPECT_EQ(seen["right_after_request"], !wm);  // with a window manager, not until it says so
  EXPECT_EQ(seen["later"], true);
  EXPECT_EQ(seen["min_right_after_request"], false);
  EXPECT_EQ(seen["min_later"], wm);
}

// The page gets its answers in the order it called, whenever each is found:
// one answered late from another thread, toggles that wait for the window
// manager, framework commands answered at once. A call the page left behind
// when it went does not hold up the answers of the page that follows.
TEST_F(ShellWindowTest, AnswersReachThePageInTheOrderItCalled) {
  int visits = 0;
  std::shared_ptr<Responder> held;
  std::vector<std::thread> threads;
  on_call_ = [&](Invocation& call, const std::string& name, const json&) {
    if (name == "visit") {
      call.responder->resolve(std::to_string(++visits));
    } else if (name == "later") {
      threads.emplace_back([responder = std::shared_ptr<Responder>(std::move(call.responder))] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        responder->resolve("\"later\"");
      });
    } else if (name == "hold") {
      held = std::move(call.responder);
    } else if (name == "release") {
      held->resolve("null");
      call.responder->resolve("null");
    } else {
      return false;
    }
    return true;
  };
  const int code = run_app(R"JS(
(async () => {
  if ((await call("visit", {})).ok > 1) {
    const after = await call("plugin:app|name", {});
    await call("release", {});
    await report({ after });
    await done();
    return;
  }
  const order = [];
  const track = (name, answer) => answer.then((value) => order.push([name, value]));
  await Promise.all([
    track("later", call("later", {})),
    track("toggle1", call("plugin:window|internal_toggle_maximize", {})),
    track("toggle2", call("plugin:window|internal_toggle_maximize", {})),
    track("maximized", call("plugin:window|is_maximized", {})),
    track("listen", call("plugin:event|listen",
                         { event: "x", target: { kind: "Any" }, handler: ipc.transformCallback(() => {}) })),
    track("version", call("plugin:app|version", {})),
  ]);
  await report(order.map(([name, value]) => name + " " + JSON.stringify(value)));
  call("hold", {});
  location.reload();
})();
)JS");
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(code, 0);
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[0], json::parse(R"([
    "later {\"ok\":\"later\"}", "toggle1 {\"ok\":null}", "toggle2 {\"ok\":null}",
    "maximized {\"ok\":false}", "listen {\"ok\":1}", "version {\"ok\":\"1.2.14\"}"])"));
  EXPECT_EQ(reports_[1]["after"]["ok"], "Tarnwick");
}

// Work handed to the main thread from elsewhere runs there: before the loop
// starts it waits for it; once the loop has ended it never runs, and what it
// held is released, so a waiter is not left hanging.
TEST_F(ShellWindowTest, HandedOverWorkRunsOnTheMainThreadOrNotAtAll) {
  const std::thread::id main_thread = std::this_thread::get_id();
  std::thread::id ran_on;
  before_run_ = [&](App&) {
    std::thread([&] { run_on_main([&] { ran_on = std::this_thread::get_id(); }); }).join();
    EXPECT_EQ(ran_on, std::thread::id()) << "ran before the loop started";
  };
  // Leaves the loop time to run once: quitting in the ready event itself ends
  // it before its first turn.
  on_ready_ = [](App& app) { later([app] { app.exit(0); }); };
  ASSERT_EQ(run_app(""), 0);
  EXPECT_EQ(ran_on, main_thread);

  bool ran_after_end = false;
  std::promise<void> held;
  std::future<void> waiter = held.get_future();
  std::thread([&] {
    run_on_main(
        [&ran_after_end, held = std::make_shared<std::promise<void>>(std::move(held))] { ran_after_end = true; });
  }).join();
  spin_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(ran_after_end);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_THROW(waiter.get(), std::future_error);
}

// The visible message dialog whose text starts with `prefix`.
// The page starts a drag when the left button goes down, as a title bar does;
// (the pointer starts in the middle of the screen, and "mousemove --sync"
// waits for a move, so the first move goes elsewhere)
// the window then follows the pointer until the button is released.
TEST_F(ShellWindowTest, DragFollowsThePointerWhileTheButtonIsDown) {
  std::map<std::string, json> seen;
  std::vector<std::thread> threads;
  int x0 = 0, y0 = 0;
  on_call_ = [&](Invocation& call, const std::string& name, const json&) {
    if (name == "ready") {
      call.responder->resolve("null");
      gtk_window_get_position(call.window.gtk_window(), &x0, &y0);
      App app = call.app;
      threads.emplace_back([app] { xdotool({"mousemove", "--sync", "820", "520", "mousedown", "1"}); });
      return true;
    }
    if (name != "drag") return false;
    const Status status = call.window.start_dragging();
    seen["drag"] = status ? json(nullptr) : json(status.error());
    call.responder->resolve("null");
    Window window = call.window;
    App app = call.app;
    threads.emplace_back([app, window, &seen, &x0, &y0] {
      // The window manager takes the pointer grab some time after the drag
      // request, and moves made before it move nothing: the button stays
      // down and the pointer keeps arriving at its target until the window
      // reports (through its configure events) that it moved there.
      const auto moved_there = [&] {
        auto place = std::make_shared<std::promise<std::pair<int, int>>>();
        auto placed = place->get_future();
        run_on_main([window, place] {
          int x = 0, y = 0;
          gtk_window_get_position(window.gtk_window(), &x, &y);
          place->set_value({x, y});
        });
        try {
          if (placed.wait_for(tarnwick::testing::kGenerousWait) != std::future_status::ready) return false;
          const auto [x, y] = placed.get();
          return std::abs(x - x0 - 100) <= 5 && std::abs(y - y0 - 60) <= 5;
        } catch (const std::future_error&) {
          return false;  // the loop has ended
        }
      };
      (void)tarnwick::testing::eventually([&] {
        xdotool({"mousemove", "921", "580", "mousemove", "920", "580"});
        return moved_there();
      });
      xdotool({"mouseup", "1"});
      run_on_main([app, window, &seen, &x0, &y0] {
        int x = 0, y = 0;
        gtk_window_get_position(window.gtk_window(), &x, &y);
        seen["dx"] = x - x0;
        seen["dy"] = y - y0;
        app.exit(0);
      });
    });
    return true;
  };
  const int code = run_app(R"JS(
document.addEventListener("mousedown", (e) => { if (e.button === 0) call("drag", {}); });
call("ready", {});
)JS");
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(code, 0);
  EXPECT_EQ(seen["drag"], nullptr);
  EXPECT_NEAR(seen["dx"].get<int>(), 100, 5);
  EXPECT_NEAR(seen["dy"].get<int>(), 60, 5);
}

// Page zoom stays at 100 % whatever keys or wheel the user tries.
TEST_F(ShellWindowTest, ZoomKeysAndWheelLeaveThePageSize) {
  double zoom = 0;
  std::vector<std::thread> threads;
  on_call_ = [&](Invocation& call, const std::string& name, const json&) {
    if (name != "ready") return false;
    call.responder->resolve("null");
    App app = call.app;
    Window window = call.window;
    threads.emplace_back([app, window, &zoom] {
      xdotool({"mousemove",  "810",        "510",    "click",   "1",    "key",   "ctrl+plus", "ctrl+plus",
               "ctrl+equal", "ctrl+minus", "ctrl+0", "keydown", "ctrl", "click", "4",         "click",
               "4",          "click",      "5",      "keyup",   "ctrl", "sleep", "0.3"});
      run_on_main([app, window, &zoom] {
        zoom = webkit_web_view_get_zoom_level(window.web_view());
        app.exit(0);
      });
    });
    return true;
  };
  ASSERT_EQ(run_app(R"JS(call("ready", {});)JS"), 0);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(zoom, 1.0);
}

// A page's own close button closes the window from inside the bridge call.
TEST_F(ShellWindowTest, CloseFromACommandEndsTheRun) {
  bool answered = false;
  on_call_ = [&](Invocation& call, const std::string& name, const json&) {
    if (name != "close_me") return false;
    const Status status = call.window.close();
    answered = status.has_value();
    call.responder->resolve("null");
    return true;
  };
  ASSERT_EQ(run_app(R"JS(call("close_me", {});)JS"), 0);
  EXPECT_TRUE(answered);
  EXPECT_EQ(events_.back(), RunEventKind::kExit);
}

GtkWidget* find_message_dialog(std::string_view prefix) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = toplevels; item; item = item->next) {
    if (!GTK_IS_MESSAGE_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data))) continue;
    gchar* text = nullptr;
    g_object_get(item->data, "text", &text, nullptr);
    if (text && std::string_view(text).starts_with(prefix)) found = GTK_WIDGET(item->data);
    g_free(text);
  }
  g_list_free(toplevels);
  return found;
}

void collect_button_labels(GtkWidget* widget, gpointer data) {
  auto* labels = static_cast<std::vector<std::string>*>(data);
  if (GTK_IS_BUTTON(widget) && gtk_button_get_label(GTK_BUTTON(widget))) {
    labels->push_back(gtk_button_get_label(GTK_BUTTON(widget)));
  } else if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(GTK_CONTAINER(widget), collect_button_labels, data);
  }
}

std::vector<std::string> button_labels(GtkWidget* dialog) {
  std::vector<std::string> labels;
  collect_button_labels(dialog, &labels);
  return labels;
}

TEST_F(ShellWindowTest, DialogAsksFromAnotherThreadWithoutBlockingTheLoop) {
  std::promise<bool> first, second;
  std::map<std::string, json> seen;
  on_ready_ = [&](App& app) {
    std::thread([app, &first, &second] {
      MessageDialog dialog{"Tarnwick保險箱",
                           "「ssh」想用 SSH 金鑰「web_1」登入。\n\n要允許這一次嗎？",
                           MessageKind::kWarning,
                           "允_許",
                           "拒絕",
                           std::nullopt};
      (void)app.message_dialog(dialog, [&first](bool ok) { first.set_value(ok); });
      dialog.message = "second";
      (void)app.message_dialog(dialog, [&second](bool ok) { second.set_value(ok); });
    }).detach();
    later([&, app] {
      ASSERT_TRUE(spin_until([] { return find_message_dialog("「ssh」") != nullptr; }));
      GtkWidget* dialog = find_message_dialog("「ssh」");
      seen["title"] = gtk_window_get_title(GTK_WINDOW(dialog));
      seen["buttons"] = button_labels(dialog);
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
      ASSERT_TRUE(spin_until([] { return find_message_dialog("second") != nullptr; }));
      // Destroyed without an answer, as when its parent goes: a refusal.
      gtk_widget_destroy(find_message_dialog("second"));
      spin_for(std::chrono::milliseconds(100));
      app.exit(0);
    });
  };
  ASSERT_EQ(run_app(""), 0);
  EXPECT_EQ(seen["title"], "Tarnwick保險箱");
  EXPECT_EQ(seen["buttons"], json::parse(R"(["拒絕","允__許"])"));
  EXPECT_TRUE(first.get_future().get());
  EXPECT_FALSE(second.get_future().get());
}

// A dialog dismissed from another thread closes as a refusal; one dismissed
// before its turn on the loop came never appears.
TEST_F(ShellWindowTest, DismissedDialogsCloseAsARefusal) {
  std::promise<bool> shown_answer, early_answer;
  bool early_seen = true;
  on_ready_ = [&](App& app) {
    auto shown = std::make_shared<DialogDismissal>();
    auto early = std::make_shared<DialogDismissal>();
    std::thread([&, app, shown, early] {
      (void)app.message_dialog(
          MessageDialog{"t", "shown"}, [&](bool ok) { shown_answer.set_value(ok); }, shown);
      (void)app.message_dialog(
          MessageDialog{"t", "early"}, [&](bool ok) { early_answer.set_value(ok); }, early);
    }).join();
    early->dismiss();  // on the main thread: before either dialog was shown
    later([&, app, shown] {
      ASSERT_TRUE(spin_until([] { return find_message_dialog("shown") != nullptr; }));
      std::thread([shown] { shown->dismiss(); }).join();
      ASSERT_TRUE(spin_until([] { return find_message_dialog("shown") == nullptr; }));
      early_seen = find_message_dialog("early") != nullptr;
      app.exit(0);
    });
  };
  ASSERT_EQ(run_app(""), 0);
  EXPECT_FALSE(early_seen);
  EXPECT_FALSE(shown_answer.get_future().get());
  EXPECT_FALSE(early_answer.get_future().get());
}

// On a desktop whose language is written right to left, GTK turns every
// widget around; the program's sentences still read left to right, also a
// paragraph with no letter to take a direction from.
TEST_F(ShellWindowTest, DialogSentencesReadLeftToRightOnARightToLeftDesktop) {
  std::optional<PangoDirection> direction;
  on_ready_ = [&](App& app) {
    gtk_widget_set_default_direction(GTK_TEXT_DIR_RTL);
    (void)app.message_dialog(MessageDialog{"t", "1.「2」"}, [](bool) {});
    later([&, app] {
      ASSERT_TRUE(spin_until([] { return find_message_dialog("1.") != nullptr; }));
      GtkWidget* dialog = find_message_dialog("1.");
      GList* labels =
          gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
      PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(labels->data));
      direction = static_cast<PangoDirection>(pango_layout_get_line_readonly(layout, 0)->resolved_dir);
      g_list_free(labels);
      gtk_widget_destroy(dialog);
      gtk_widget_set_default_direction(GTK_TEXT_DIR_LTR);
      app.exit(0);
    });
  };
  ASSERT_EQ(run_app(""), 0);
  EXPECT_EQ(direction, PANGO_DIRECTION_LTR);
}

TEST_F(ShellWindowTest, DialogNeedsThePluginAndARunningLoop) {
  auto app = Builder().build(make_context(test_identifier(), ""));
  ASSERT_TRUE(app);
  const Status status = app->message_dialog(MessageDialog{}, [](bool) {});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "plugin dialog not found");

  std::optional<App> ended;
  on_ready_ = [&](App& a) {
    ended = a;
    a.exit(0);
  };
  ASSERT_EQ(run_app(""), 0);
  const Status after = ended->message_dialog(MessageDialog{}, [](bool) {});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "the application has ended");
}

TEST_F(ShellWindowTest, TrayBuildsWithIconAndRefusesDuplicates) {
  std::map<std::string, json> seen;
  on_ready_ = [&](App& app) {
    RgbaImage icon{2, 2, std::vector<std::uint8_t>(16, 0xff)};
    std::vector<std::string> chosen;
    TrayOptions options{"vault",
                        {{"show", "顯示Tarnwick"}, {"lock", "鎖定保險箱"}, {"quit", "結束"}},
                        [&](App&, const std::string& id) { chosen.push_back(id); },
                        icon,
                        "Tarnwick保險箱"};
    auto tray = app.build_tray(options);
    seen["built"] = tray.has_value() ? json(*tray) : json(tray.error());
    seen["again"] = app.build_tray(options).has_value();
    options.id = "";
    seen["empty_id"] = app.build_tray(options).has_value();
    options.id = "broken";
    options.icon = RgbaImage{2, 2, std::vector<std::uint8_t>(3, 0)};
    seen["bad_icon"] = app.build_tray(options).has_value();
    // Choosing an item reaches the menu handler with the item's id.
    GList* items = gtk_container_get_children(GTK_CONTAINER(tray_menu(*app.impl(), "vault")));
    gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(items, 1)));
    g_list_free(items);
    seen["chosen"] = chosen;
    seen["png"] = std::filesystem::exists(std::filesystem::path(g_get_user_runtime_dir()) / test_identifier() / "tray" /
                                          (test_identifier() + "-vault.png"));
    app.exit(0);
  };
  ASSERT_EQ(run_app(""), 0);
  EXPECT_EQ(seen["built"], "vault");
  EXPECT_EQ(seen["again"], false);
  EXPECT_EQ(seen["empty_id"], false);
  EXPECT_EQ(seen["bad_icon"], false);
  EXPECT_EQ(seen["chosen"], json::array({"lock"}));
  EXPECT_EQ(seen["png"], true);
}

TEST_F(ShellWindowTest, ManagedStateKeepsTheFirstValuePerType) {
  std::map<std::string, json> seen;
  on_ready_ = [&](App& app) {
    seen["first"] = app.manage(std::make_shared<int>(1));
    seen["second"] = app.manage(std::make_shared<int>(2));
    seen["value"] = *app.state<int>();
    seen["other_type"] = app.state<double>() == nullptr;
    app.exit(7);
  };
  EXPECT_EQ(run_app(""), 7);
  EXPECT_EQ(seen["first"], true);
  EXPECT_EQ(seen["second"], false);
  EXPECT_EQ(seen["value"], 1);
  EXPECT_EQ(seen["other_type"], true);
}

TEST_F(ShellWindowTest, PageCannotLeaveTheAppOriginOrOpenWindows) {
  on_call_ = [](Invocation& call, const std::string& name, const json&) {
    if (name != "where") return false;
    const char* uri = webkit_web_view_get_uri(call.window.web_view());
    call.responder->resolve(json(uri ? uri : "").dump());
    return true;
  };
  const int code = run_app(R"JS(
(async () => {
  const opened = window.open("https://example.com/", "_blank");
  const a = document.createElement("a");
  a.href = "https://example.com/"; a.target = "_blank"; document.body.appendChild(a); a.click();
  location.href = "https://example.com/elsewhere";
  await new Promise((r) => setTimeout(r, 800));
  await report({ opened: opened === null, here: location.href, native: (await call("where", {})).ok });
  await done();
})();
)JS");
  ASSERT_EQ(code, 0);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0]["opened"], true);
  EXPECT_EQ(reports_[0]["here"], "tarnwick://localhost/index.html");
  EXPECT_EQ(reports_[0]["native"], "tarnwick://localhost/index.html");
}

TEST_F(ShellWindowTest, BridgeIgnoresPagesOfOtherOrigins) {
  std::atomic<int> calls = 0;
  on_call_ = [&](Invocation& call, const std::string&, const json&) {
    ++calls;
    call.responder->resolve("null");
    return true;
  };
  std::string title;
  on_ready_ = [&](App& app) {
    auto window = app.get_window("main");
    // A document that is not of the app's origin, loaded natively.
    webkit_web_view_load_html(window->web_view(),
                              "<script>window.__TARNWICK_IPC__.invoke('anything', {}).then("
                              "() => document.title = 'answered', (e) => document.title = 'refused: ' + e);"
                              "</script>",
                              "about:blank");
    later([&, window, app] {
      spin_until([&] {
        const char* t = webkit_web_view_get_title(window->web_view());
        return t && (std::string_view(t).starts_with("refused") || std::string_view(t).starts_with("answered"));
      });
      const char* t = webkit_web_view_get_title(window->web_view());
      title = t ? t : "";
      app.exit(0);
    });
  };
  ASSERT_EQ(run_app(""), 0);
  EXPECT_EQ(title, "refused: Command anything refused outside the app's own pages");
  EXPECT_EQ(calls, 0);
}

// A second launch of the same application id: hands over and exits 0.
TEST_F(ShellWindowTest, SecondLaunchBringsAHiddenWindowBack) {
  std::map<std::string, json> seen;
  int reopens = 0;
  on_ready_ = [&](App& app) {
    auto window = app.get_window("main");
    ASSERT_TRUE(window->hide());
    ASSERT_TRUE(window->minimize());
    std::thread([&seen, app, id = test_identifier()] {
      const int status =
          tarnwick::testing::run_command({"/proc/self/exe"}, {.env = {"TARNWICK_SECOND_INSTANCE=" + id},
                                                              .in = tarnwick::testing::Stream::kInherit,
                                                              .out = tarnwick::testing::Stream::kInherit,
                                                              .err = tarnwick::testing::Stream::kInherit})
              .status;
      run_on_main([&seen, app, status] {
        seen["second_status"] = status;
        app.exit(0);
      });
    }).detach();
  };
  on_run_event_ = [&](App& app, RunEvent& event) {
    if (event.kind != RunEventKind::kReopen) return;
    ++reopens;
    auto window = app.get_window("main");
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
    seen["visible"] = *window->is_visible();
    // Minimized no longer once the window manager says so.
    seen["minimized"] = !spin_until([&] { return !*window->is_minimized(); });
  };
  ASSERT_EQ(run_app(""), 0);
  EXPECT_EQ(reopens, 1);
  EXPECT_EQ(seen["second_status"], 0);
  EXPECT_EQ(seen["visible"], true);
  EXPECT_EQ(seen["minimized"], false);
}

// The second instance itself, started by the test above.
const bool second_instance_ran = [] {
  const char* id = std::getenv("TARNWICK_SECOND_INSTANCE");
  if (!id) return false;
  auto app = Builder().build(make_context(id, ""));
  if (!app) std::_Exit(3);
  const int code = app->run([](App&, RunEvent&) {});
  std::_Exit(code);
}();

}  // namespace
}  // namespace tarnwick::shell
