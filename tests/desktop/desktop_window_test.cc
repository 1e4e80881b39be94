// The desktop services end to end: the real program over a page that runs
// native commands for the test, OpenSSH's own tools against the agent socket,
// logind and screen-saver stand-ins on private buses, a stand-in tray watcher
// (StatusNotifierWatcher) with or without a host, whose registered item's menu
// the test clicks over D-Bus, and the approval dialog clicked with xdotool.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/test_bus.h"
#include "tests/support/loopback_http.h"
#include "tests/support/temp_folder.h"
#include "tests/support/proc_files.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tarnwick::platform::testing::BusDaemon;
using tarnwick::platform::testing::connect_to;
using tarnwick::platform::testing::emit_signal;
using tarnwick::platform::testing::FakeLogind;
using tarnwick::platform::testing::own_name;
using tarnwick::platform::testing::register_tray_host;
using tarnwick::platform::testing::StandInTrayWatcher;

using tarnwick::testing::eventually;
using tarnwick::testing::read_file;
using tarnwick::testing::thread_count;

const fs::path kKeys = tarnwick::testing::fixtures_folder();

// ---------------------------------------------------------------------------
// The loopback listener the page talks to. GET /next is held until the test
// queues a command; POSTs of /ready, /result and /event are recorded.
class PageChannel {
 public:
  PageChannel() {
    fd_ = tarnwick::testing::listen_on_test_port(32);
    if (fd_ >= 0) acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~PageChannel() {
    if (fd_ < 0) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    acceptor_.join();
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return open_connections_ == 0; });
  }
  bool listening() const { return fd_ >= 0; }

  // Forgets what the previous program left behind.
  void reset() {
    std::lock_guard lock(mutex_);
    ++generation_;  // a page of the previous program may still hold a /next
    changed_.notify_all();
    ready_ = false;
    commands_.clear();
    results_.clear();
    events_.clear();
  }

  // Serves from now on only the page whose agent socket lies under `root`,
  // the folder the test made for its program. The web process of a program
  // just killed can still send a request; the page's own number in every
  // request keeps it from taking a command or posting a result.
  void expect_program(const std::string& root) {
    std::lock_guard lock(mutex_);
    program_root_ = root;
    ++generation_;
    changed_.notify_all();
  }

  bool wait_ready(std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ready_; });
  }

  // Runs one command in the page: {"ok": value} or {"err": text}; null when
  // no answer came in time.
  json call(const std::string& command, json args = json::object(), std::chrono::seconds limit = 60s) {
    return answer(send(command, std::move(args)), limit);
  }

  // Queues a command without waiting for its answer; the page runs the next
  // command while this one is under way. Answers the command's number.
  int send(const std::string& command, json args = json::object()) {
    std::lock_guard lock(mutex_);
    const int seq = next_seq_++;
    commands_.push_back({{"seq", seq}, {"cmd", command}, {"args", std::move(args)}});
    changed_.notify_all();
    return seq;
  }

  // The answer to a sent command, as call() gives it.
  json answer(int seq, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return results_.contains(seq); })) return nullptr;
    json result = results_[seq];
    result.erase("seq");
    result.erase("n");
    return result;
  }

  // The commands sorted by when the page got their answers; each must have
  // been answered (see answer()).
  std::vector<int> settled_in_order(std::vector<int> seqs) {
    std::lock_guard lock(mutex_);
    std::ranges::sort(seqs, {}, [&](int seq) { return results_[seq].value("n", -1); });
    return seqs;
  }

  bool answered(int seq) {
    std::lock_guard lock(mutex_);
    return results_.contains(seq);
  }

  std::vector<json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Waits until `count` events of that name came through each of the two
  // routes (the framework listener and the DOM event).
  bool wait_events(const std::string& name, std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, limit, [&] { return count_locked(name, "listen") >= count && count_locked(name, "dom") >= count; });
  }

  std::size_t count(const std::string& name, const std::string& via) {
    std::lock_guard lock(mutex_);
    return count_locked(name, via);
  }

 private:
  std::size_t count_locked(const std::string& name, const std::string& via) const {
    std::size_t n = 0;
    for (const auto& event : events_) n += event["event"] == name && event["via"] == via;
    return n;
  }

  void accept_loop() {
    for (;;) {
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        ++open_connections_;
      }
      std::thread([this, client] {
        serve(client);
        close(client);
        std::lock_guard lock(mutex_);
        --open_connections_;
        changed_.notify_all();
      }).detach();
    }
  }

  static void reply(int client, const std::string& status, const std::string& body) {
    const std::string text = "HTTP/1.1 " + status +
                             "\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!write(client, text.data(), text.size());
  }

  void serve(int client) {
    const auto request = tarnwick::testing::read_http_request(client);
    if (!request) return;
    const std::string& method = request->method;
    const std::string& body = request->body;
    // "/route?generation" after the hello.
    const std::size_t query = request->path.find('?');
    const std::string path = request->path.substr(0, query);
    const std::string from = query == std::string::npos ? "" : request->path.substr(query + 1);

    if (method == "OPTIONS") return reply(client, "204 No Content", "");
    std::unique_lock lock(mutex_);
    if (path == "/hello") {
      const bool ours = !program_root_.empty() && body.starts_with(program_root_ + "/");
      const std::string generation = std::to_string(generation_);
      lock.unlock();
      return ours ? reply(client, "200 OK", "tarnwick-test:" + generation) : reply(client, "404 Not Found", "");
    }
    const int generation = generation_;
    if (from != std::to_string(generation)) {
      lock.unlock();
      return reply(client, "404 Not Found", "");
    }
    if (path == "/next") {
      changed_.wait_for(lock, 15s, [&] { return stopping_ || generation != generation_ || !commands_.empty(); });
      if (commands_.empty() || generation != generation_) {
        lock.unlock();
        return reply(client, "200 OK", R"({"seq":-1})");
      }
      json command = std::move(commands_.front());
      commands_.pop_front();
      lock.unlock();
      return reply(client, "200 OK", command.dump());
    }
    json value = json::parse(body, nullptr, false);
    if (path == "/ready") ready_ = true;
    if (path == "/result" && value.is_object()) results_[value.value("seq", -1)] = value;
    if (path == "/event") events_.push_back(value);
    lock.unlock();
    changed_.notify_all();
    reply(client, "204 No Content", "");
  }

  int fd_ = -1;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  int open_connections_ = 0;
  bool ready_ = false;
  std::string program_root_;
  int next_seq_ = 1;
  int generation_ = 0;
  std::deque<json> commands_;
  std::map<int, json> results_;
  std::vector<json> events_;
};

// ---------------------------------------------------------------------------
// The tray side of the test desktop: the stand-in StatusNotifierWatcher of
// tests/support, with or without a host (a panel that shows the icons)
// registered from a connection of the test's own.
class TrayDesktop {
 public:
  explicit TrayDesktop(std::string address) : address_(std::move(address)), bus_(connect_to(address_)) {}
  ~TrayDesktop() {
    drop_host();
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  // Gives the desktop a watcher or none, and a registered host or none.
  bool set(bool watcher, bool host) {
    if (!watcher || !host) drop_host();
    if (!watcher) watcher_.reset();
    if (watcher && !watcher_) watcher_ = std::make_unique<StandInTrayWatcher>(address_);
    if (watcher && !watcher_->ready()) return false;
    if (host && host_bus_ == nullptr) {
      host_bus_ = connect_to(address_);
      if (host_bus_ == nullptr || !register_tray_host(host_bus_)) return false;
    }
    return true;
  }

  // Waits until the items of earlier programs have left the watcher.
  bool reset() {
    return eventually([&] { return items().empty(); });
  }

  // Waits until the watcher has answered `program` (a unique bus name)
  // whether a host is registered, with `host`; the answer has then left for
  // the bus.
  bool answered_host_state(const std::string& program, bool host) {
    return watcher_ && watcher_->answered_host_state(program, host, tarnwick::testing::kGenerousWait);
  }

  // Whether the bus knows an owner of the watcher's name.
  bool watcher_running() const {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (reply == nullptr) return true;
    gboolean owned = TRUE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  // (sender, object path) of every item registered with the watcher.
  std::vector<std::pair<std::string, std::string>> items() const {
    std::vector<std::pair<std::string, std::string>> items;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
    if (reply == nullptr) return items;
    GVariant* list = nullptr;
    g_variant_get(reply, "(v)", &list);
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const char* item = nullptr;
    while (g_variant_iter_next(&iter, "&s", &item)) {
      const std::string text = item;
      const auto slash = text.find('/');
      if (slash != std::string::npos) items.emplace_back(text.substr(0, slash), text.substr(slash));
    }
    g_variant_unref(list);
    g_variant_unref(reply);
    return items;
  }

 private:
  void drop_host() {
    if (host_bus_ == nullptr) return;
    g_dbus_connection_close_sync(host_bus_, nullptr, nullptr);
    g_object_unref(host_bus_);
    host_bus_ = nullptr;
  }

  std::string address_;
  GDBusConnection* bus_;
  GDBusConnection* host_bus_ = nullptr;
  std::unique_ptr<StandInTrayWatcher> watcher_;
};

// A registered tray item as the host sees it, and its exported menu.
class TrayItem {
 public:
  TrayItem(GDBusConnection* bus, std::string sender, std::string path)
      : bus_(bus), sender_(std::move(sender)), path_(std::move(path)) {}

  std::optional<std::string> property(const char* name) const {
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, sender_.c_str(), path_.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text =
        g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
            ? g_variant_get_string(value, nullptr)
            : "";
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  }

  // Label -> item id of the menu's top-level items, in order.
  std::vector<std::pair<std::string, int>> menu() const {
    std::vector<std::pair<std::string, int>> items;
    auto menu_path = property("Menu");
    if (!menu_path) return items;
    const char* no_properties[] = {nullptr};
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, sender_.c_str(), menu_path->c_str(), "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii^as)", 0, -1, no_properties), G_VARIANT_TYPE("(u(ia{sv}av))"),
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return items;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* properties = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      properties = g_variant_get_child_value(child, 1);
      const char* label = nullptr;
      if (g_variant_lookup(properties, "label", "&s", &label)) items.emplace_back(label, id);
      g_variant_unref(properties);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return items;
  }

  const std::string& sender() const { return sender_; }

  bool click(const std::string& label) const {
    auto menu_path = property("Menu");
    if (!menu_path) return false;
    for (const auto& [text, id] : menu()) {
      if (text != label) continue;
      GVariant* reply =
          g_dbus_connection_call_sync(bus_, sender_.c_str(), menu_path->c_str(), "com.canonical.dbusmenu", "Event",
                                      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
      return reply != nullptr;
    }
    return false;
  }

 private:
  GDBusConnection* bus_;
  std::string sender_;
  std::string path_;
};

// ---------------------------------------------------------------------------
struct Ran {
  int status = -1;  // exit code, or -1 when it did not exit normally
  std::string out;
};

// Runs a program (an argument vector, no shell) with extra environment and
// standard input from /dev/null; collects standard output and error.
Ran run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  tarnwick::testing::ChildOptions options{.in = tarnwick::testing::Stream::kNull,
                                          .err = tarnwick::testing::Stream::kOut};
  for (const auto& [name, value] : env) options.env.push_back(name + "=" + value);
  const auto result = tarnwick::testing::run_command(argv, std::move(options));
  return {result.exit_code(), result.out};
}

// The program under test, in a fresh HOME of its own.
class Program {
 public:
  // `home_name`, when given, is a folder made inside the fresh one and used
  // as HOME instead.
  Program(const std::string& system_bus, const std::string& home_name = "") {
    char home_template[] = "/tmp/tarnwick-desktop-home.XXXXXX";
    root_ = mkdtemp(home_template);
    home_ = home_name.empty() ? root_ : root_ + "/" + home_name;
    fs::create_directories(home_);
    stderr_path_ = root_ + ".stderr";
    child_.emplace(std::vector<std::string>{TARNWICK_DESKTOP_TESTPAGE},
                   tarnwick::testing::ChildOptions{.env = {"HOME=" + home_, "DBUS_SYSTEM_BUS_ADDRESS=" + system_bus},
                                                   .in = tarnwick::testing::Stream::kInherit,
                                                   .out = tarnwick::testing::Stream::kInherit,
                                                   .err_file = stderr_path_});
  }
  ~Program() {
    child_.reset();  // killed when still running
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    fs::remove(stderr_path_, ignored);
  }

  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }
  pid_t pid() const { return child_->pid(); }
  std::string socket() const { return home_ + "/.tarnwick/agent.sock"; }
  std::string standard_error() const { return read_file(stderr_path_); }

  // The exit code once the program ended within the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto status = child_->wait(limit);
    if (!status) return std::nullopt;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }

  // ssh-add -l against the agent: (exit code, listing).
  Ran ssh_add_list() const { return run({"ssh-add", "-l"}, {{"SSH_AUTH_SOCK", socket()}}); }

 private:
  std::string root_;
  std::string home_;
  std::string stderr_path_;
  std::optional<tarnwick::testing::ChildProcess> child_;
};

json key_record(const std::string& id, const std::string& name, const std::string& fixture, bool confirm = false) {
  return {{"id", id}, {"name", name}, {"private_key", read_file(kKeys / fixture)}, {"confirm", confirm}};
}

std::string fingerprint_of(const std::string& fixture) {
  std::istringstream words(read_file(kKeys / (fixture + ".fingerprint")));
  std::string fingerprint;
  words >> fingerprint;
  return fingerprint;
}

// Visible top-level windows whose title is exactly `title`.
std::vector<std::string> visible_windows(const std::string& title) {
  Ran found = run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
  std::vector<std::string> ids;
  std::istringstream lines(found.out);
  for (std::string id; std::getline(lines, id);) {
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Geometry> window_geometry(const std::string& id) {
  Ran ran = run({"xdotool", "getwindowgeometry", "--shell", id});
  if (ran.status != 0) return std::nullopt;
  Geometry g;
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = value;
    if (key == "Y") g.y = value;
    if (key == "WIDTH") g.width = value;
    if (key == "HEIGHT") g.height = value;
  }
  return g;
}

// Where the pointer is on the screen, as the X server reports it.
std::optional<std::pair<int, int>> pointer_position() {
  Ran ran = run({"xdotool", "getmouselocation", "--shell"});
  if (ran.status != 0) return std::nullopt;
  std::optional<int> x, y;
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("X=")) x = std::atoi(line.c_str() + 2);
    if (line.starts_with("Y=")) y = std::atoi(line.c_str() + 2);
  }
  if (!x || !y) return std::nullopt;
  return std::make_pair(*x, *y);
}

// Whether the process shows any top-level window.
bool shows_a_window(pid_t pid) {
  return !run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}).out.empty();
}

// ---------------------------------------------------------------------------
class DesktopWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    loop_ = g_main_loop_new(nullptr, FALSE);
    loop_thread_ = new std::thread([] { g_main_loop_run(loop_); });
    system_bus_ = new BusDaemon();
    logind_ = new FakeLogind(system_bus_->address(), false);
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    session_bus_ = connect_to(session ? session : "");
    if (session_bus_ != nullptr) {
      tray_host_ = new TrayDesktop(session ? session : "");
      saver_owned_ = own_name(session_bus_, "org.freedesktop.ScreenSaver");
    }
    channel_ = new PageChannel();
  }
  static void TearDownTestSuite() {
    delete channel_;
    delete tray_host_;
    delete logind_;
    delete system_bus_;
    if (session_bus_) g_object_unref(session_bus_);
    g_main_loop_quit(loop_);
    loop_thread_->join();
    delete loop_thread_;
    g_main_loop_unref(loop_);
  }

  void SetUp() override {
    ASSERT_NE(session_bus_, nullptr) << "run inside tests/support/with-desktop.sh";
    ASSERT_TRUE(logind_->owned());
    // A desktop whose panel shows tray icons, unless a test says otherwise.
    ASSERT_TRUE(tray_host_->set(true, true));
    ASSERT_TRUE(channel_->listening());
    channel_->reset();
    ASSERT_TRUE(tray_host_->reset());
  }

  std::unique_ptr<Program> start(const std::string& home_name = "") {
    auto program = std::make_unique<Program>(system_bus_->address(), home_name);
    channel_->expect_program(program->root());
    EXPECT_TRUE(channel_->wait_ready()) << "the page never said it is ready; the program said: "
                                        << program->standard_error();
    // The agent thread binds its socket shortly after start-up.
    EXPECT_TRUE(eventually([&] {
      const json status = channel_->call("vault_agent_status");
      return status.contains("ok") && status["ok"].is_object() && status["ok"].value("running", false);
    })) << "the agent never reported that it runs";
    return program;
  }

  static std::optional<TrayItem> tray() {
    auto items = tray_host_->items();
    if (items.empty()) return std::nullopt;
    return TrayItem(session_bus_, items[0].first, items[0].second);
  }

  // Waits until the program that shows `item` has taken in the tray desktop
  // as set: the watcher answered its read of the host state, or the bus said
  // that the watcher left. The bus sends messages to a connection in the order
  // it handled them, and the program handles them in that order on its main
  // thread, where its close handler runs: once it answered a call made after
  // that news (a property of its tray item), it knows.
  static bool program_took_in(const TrayItem& item, bool watcher, bool host) {
    const bool news_sent = watcher ? tray_host_->answered_host_state(item.sender(), host)
                                   : eventually([] { return !tray_host_->watcher_running(); });
    return news_sent && item.property("Id").has_value();
  }

  // Sends a screen-saver activation on the session bus.
  static void screen_saver_active(bool active) {
    emit_signal(session_bus_, "/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged",
                g_variant_new("(b)", active ? TRUE : FALSE));
  }

  // Repeats `send` until a new "vault-system-lock" arrives: the program's bus
  // subscriptions are made asynchronously after start-up.
  static bool lock_by(const std::function<void()>& send) {
    const std::size_t before = channel_->count("vault-system-lock", "listen");
    for (int attempt = 0; attempt < 20; ++attempt) {
      send();
      if (channel_->wait_events("vault-system-lock", before + 1, 500ms)) return true;
    }
    return false;
  }

  static GMainLoop* loop_;
  static std::thread* loop_thread_;
  static BusDaemon* system_bus_;
  static FakeLogind* logind_;
  static GDBusConnection* session_bus_;
  static TrayDesktop* tray_host_;
  static bool saver_owned_;
  static PageChannel* channel_;
};

GMainLoop* DesktopWindowTest::loop_ = nullptr;
std::thread* DesktopWindowTest::loop_thread_ = nullptr;
BusDaemon* DesktopWindowTest::system_bus_ = nullptr;
FakeLogind* DesktopWindowTest::logind_ = nullptr;
GDBusConnection* DesktopWindowTest::session_bus_ = nullptr;
TrayDesktop* DesktopWindowTest::tray_host_ = nullptr;
bool DesktopWindowTest::saver_owned_ = false;
PageChannel* DesktopWindowTest::channel_ = nullptr;

TEST_F(DesktopWindowTest, AgentCommandsLoadKeysThatSshAddListsAndBuildTheTrayOnce) {
  auto program = start();

  json status = channel_->call("vault_agent_status")["ok"];
  EXPECT_EQ(status,
            json({{"running", true}, {"socket_path", program->socket()}, {"key_count", 0}, {"keys", json::array()}}));
  EXPECT_EQ(program->ssh_add_list().status, 1);  // no identities

  // An empty list answers [] and builds no tray.
  EXPECT_EQ(channel_->call("vault_agent_set", {{"keys", json::array()}}), json({{"ok", json::array()}}));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(tray_host_->items().empty());

  // Two keys, one as an array, and a broken one: answer records in order.
  json keys = json::array({key_record("item-1", "web-1", "openssh-ed25519"),
                           json::array({"item-2", "db", read_file(kKeys / "openssh-ecdsa256")}),
                           key_record("item-3", "bad", "openssh-ed25519")});
  keys[2]["private_key"] = "not a key";
  json answer = channel_->call("vault_agent_set", {{"keys", keys}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  ASSERT_EQ(answer["ok"].size(), 3u);
  EXPECT_EQ(answer["ok"][0]["id"], "item-1");
  EXPECT_EQ(answer["ok"][0]["fingerprint"], fingerprint_of("openssh-ed25519"));
  EXPECT_EQ(answer["ok"][0]["public_key"].get<std::string>().rfind("ssh-ed25519 ", 0), 0u);
  EXPECT_EQ(answer["ok"][1]["fingerprint"], fingerprint_of("openssh-ecdsa256"));
  EXPECT_EQ(answer["ok"][2].size(), 2u) << answer["ok"][2];  // "id" and "error" only
  EXPECT_TRUE(answer["ok"][2].contains("error"));

  Ran listed = program->ssh_add_list();
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find(fingerprint_of("openssh-ed25519")), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(fingerprint_of("openssh-ecdsa256")), std::string::npos) << listed.out;

  // The tray: id "vault", its title, and the three items in order.
  ASSERT_TRUE(eventually([] { return !tray_host_->items().empty(); }));
  auto item = tray();
  // The host sees the tray's id "vault" under the application's identifier.
  EXPECT_EQ(item->property("Id"), "app.quorvane.desktop.vault");
  EXPECT_EQ(item->property("Title"), "Tarnwick保險箱");
  std::vector<std::string> labels;
  for (const auto& [label, id] : item->menu()) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"顯示Tarnwick", "鎖定保險箱", "結束"}));

  status = channel_->call("vault_agent_status")["ok"];
  EXPECT_EQ(status["key_count"], 2);
  EXPECT_EQ(status["keys"][0],
            json({{"id", "item-1"}, {"name", "web-1"}, {"fingerprint", fingerprint_of("openssh-ed25519")}}));
  EXPECT_EQ(status["keys"][1]["name"], "db");

  // A second load builds no second tray.
  EXPECT_TRUE(
      channel_->call("vault_agent_set", {{"keys", json::array({key_record("item-1", "web-1", "openssh-ed25519")})}})
          .contains("ok"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(tray_host_->items().size(), 1u);

  // Clear: null, no keys, no event.
  EXPECT_EQ(channel_->call("vault_agent_clear"), json({{"ok", nullptr}}));
  EXPECT_EQ(program->ssh_add_list().status, 1);
  EXPECT_EQ(channel_->call("vault_agent_status")["ok"]["key_count"], 0);
  EXPECT_TRUE(channel_->events().empty());
  EXPECT_EQ(program->standard_error(), "");
}

TEST_F(DesktopWindowTest, ArgumentErrorsAndUnknownNamesReachThePageWithExactTexts) {
  auto program = start();
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  const std::string set = "invalid args `keys` for command `vault_agent_set`: ";
  const std::vector<Case> cases = {
      {"vault_agent_set", json::object(), set + "command vault_agent_set missing required key keys"},
      {"vault_agent_set", {{"keys", "x"}}, set + "invalid type: string, expected a sequence"},
      {"vault_agent_set",
       {{"keys", json::array({{{"id", "i"}, {"name", "n"}, {"private_key", "k"}, {"confirm", nullptr}}})}},
       set + "invalid type: null, expected a boolean"},
      {"vault_agent_set",
       {{"keys", json::array({json::array({"i", "n"})})}},
       set + "invalid length 2, expected struct KeyInput with 5 elements"},
      {"vault_agent_set", {{"keys", json::array({{{"name", "n"}}})}}, set + "missing field `id`"},
      {"vault_lock_on_sleep",
       {{"enabled", "true"}},
       "invalid args `enabled` for command `vault_lock_on_sleep`: invalid type: string \"true\", expected a boolean"},
      {"vault_lock_on_sleep", json::object(),
       "invalid args `enabled` for command `vault_lock_on_sleep`: command vault_lock_on_sleep missing required key "
       "enabled"},
      {"vault_open_terminal", json::object(),
       "invalid args `alias` for command `vault_open_terminal`: command vault_open_terminal missing required key "
       "alias"},
      {"vault_ssh_config_write",
       {{"publicKeys", json::array()}},
       "invalid args `config` for command `vault_ssh_config_write`: command vault_ssh_config_write missing required "
       "key config"},
      {"VAULT_AGENT_STATUS", json::object(), "Command VAULT_AGENT_STATUS not found"},
      {"vault_agent_status ", json::object(), "Command vault_agent_status  not found"},
      {"vault_agent", json::object(), "Command vault_agent not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(channel_->call(c.command, c.args), json({{"err", c.error}}));
  }
  // A refused argument changes nothing: the flag is still on.
  EXPECT_TRUE(lock_by([] { logind_->prepare_for_sleep(true); }));
}

TEST_F(DesktopWindowTest, HostileMessagesAreRefusedAndTextsKeepEveryCharacter) {
  auto program = start();
  // Posted past the bridge script, as raw text: [text, times] pieces.
  const auto raw = [](json parts) { return channel_->call("raw", {{"parts", std::move(parts)}}); };
  const std::string too_deep = "the arguments nest deeper than 64 levels";
  struct Case {
    json parts;
    std::string error;
  };
  const std::vector<Case> cases = {
      {json::array({json::array({"\"vault_agent_set\"\n{\"keys\":", 1}), json::array({"[", 1'000'000})}),
       "invalid args `keys` for command `vault_agent_set`: " + too_deep},
      {json::array({json::array({"\"vault_open_terminal\"\n", 1}), json::array({"{\"a\":", 100'000}),
                    json::array({"1", 1}), json::array({"}", 100'000})}),
       "invalid args `alias` for command `vault_open_terminal`: " + too_deep},
      {json::array({json::array({"\"plugin:event|emit\"\n{\"event\":\"vault-system-lock\",\"payload\":", 1}),
                    json::array({"[", 1'000'000}), json::array({"]", 1'000'000}), json::array({"}", 1})}),
       "invalid args for command plugin:event|emit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(raw(c.parts), json({{"err", c.error}}));
    const json status = channel_->call("vault_agent_status");  // still answering
    EXPECT_TRUE(status.contains("ok") && status["ok"]["running"] == true) << status;
  }

  // An error text that quotes an alias holding a NUL keeps all of it.
  const std::string alias("a\0b", 3);
  EXPECT_EQ(
      channel_->call(
          "vault_ssh_config_write",
          {{"config", ""}, {"publicKeys", json::array({{{"alias", alias}, {"public_key", "k"}}})}, {"knownHosts", ""}}),
      json({{"err", "連線名稱「" + alias + "」只能有英數字與 . _ -"}}));
  EXPECT_EQ(program->standard_error(), "");
}

TEST_F(DesktopWindowTest, WindowCommandsActOnTheCallingWindow) {
  auto program = start();
  EXPECT_EQ(channel_->call("win_is_maximized"), json({{"ok", false}}));
  EXPECT_EQ(channel_->call("win_toggle_maximize"), json({{"ok", true}}));
  EXPECT_TRUE(eventually([] { return channel_->call("win_is_maximized") == json({{"ok", true}}); }));
  EXPECT_EQ(channel_->call("win_toggle_maximize"), json({{"ok", false}}));
  EXPECT_TRUE(eventually([] { return channel_->call("win_is_maximized") == json({{"ok", false}}); }));

  // A drag follows the pointer while the button is held; without a held
  // button the framework's refusal reaches the page unchanged.
  EXPECT_EQ(channel_->call("win_start_dragging"), json({{"err", "the left mouse button is not down"}}));
  const std::string window = run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(program->pid())}).out;
  const std::string id = window.substr(0, window.find('\n'));
  // The set-up step cleared the configured title.
  EXPECT_EQ(run({"xdotool", "getwindowname", id}).out, "\n");
  auto before = window_geometry(id);
  ASSERT_TRUE(before.has_value());
  run({"xdotool", "mousemove", "--window", id, "300", "200", "mousedown", "1"});
  EXPECT_EQ(channel_->call("win_start_dragging"), json({{"ok", nullptr}}));
  // The window manager takes the pointer grab some time after the drag
  // request: a move made before moves nothing, and a button released before
  // leaves the window stuck to the pointer. So the button stays down and the
  // pointer keeps arriving at the same place until the window manager reports
  // the window moved there; only then does the button go up.
  const auto pointer = pointer_position();
  ASSERT_TRUE(pointer.has_value());
  const std::string target_x = std::to_string(pointer->first - 80), target_y = std::to_string(pointer->second + 60);
  const std::string beside_x = std::to_string(pointer->first - 79);
  const auto moved_left_down = [&] {
    const auto now = window_geometry(id);
    return now && now->x < before->x && now->y > before->y;
  };
  const bool moved = eventually(
      [&] {
        run({"xdotool", "mousemove", beside_x, target_y, "mousemove", target_x, target_y});
        return moved_left_down();
      },
      60s);
  run({"xdotool", "mouseup", "1"});
  EXPECT_TRUE(moved) << "the window manager did not move the window while the button was held after the drag began";
  EXPECT_TRUE(eventually(moved_left_down)) << "the window went back when the button was released";

  EXPECT_EQ(channel_->call("win_minimize"), json({{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return !shows_a_window(program->pid()); }));
}

TEST_F(DesktopWindowTest, ClosingWithKeysAndTrayHidesAndTheAgentKeepsServing) {
  auto program = start();
  ASSERT_TRUE(
      channel_->call("vault_agent_set", {{"keys", json::array({key_record("item-1", "web-1", "openssh-ed25519")})}})
          .contains("ok"));
  ASSERT_TRUE(eventually([] { return tray().has_value(); }));

  ASSERT_TRUE(shows_a_window(program->pid()));
  EXPECT_EQ(channel_->call("win_close"), json({{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return !shows_a_window(program->pid()); }));
  EXPECT_FALSE(program->wait_exit(1500ms).has_value());
  EXPECT_EQ(channel_->call("vault_agent_status")["ok"]["key_count"], 1);
  EXPECT_EQ(program->ssh_add_list().status, 0);

  // The tray's lock item clears the keys and tells the page, window hidden.
  ASSERT_TRUE(tray()->click("鎖定保險箱"));
  ASSERT_TRUE(channel_->wait_events("vault-system-lock", 1, 60s));
  EXPECT_EQ(program->ssh_add_list().status, 1);
  for (const auto& event : channel_->events()) EXPECT_EQ(event["payload"], json({{"reason", "tray"}})) << event;

  // Keys cleared, tray still there: now closing ends the program.
  EXPECT_EQ(channel_->call("vault_agent_status")["ok"]["key_count"], 0);
  channel_->send("win_close");
  EXPECT_EQ(program->wait_exit(60s), 0);
}

// Closing with keys loaded hides the window only while a tray host shows the
// tray. Where nobody shows it, closing ends the program as without a tray:
// a hidden window with no visible way back would keep the keys served.
TEST_F(DesktopWindowTest, ClosingWithKeysHidesOnlyWhileATrayHostShowsTheTray) {
  struct Desktop {
    bool watcher;
    bool host;
  };
  struct Case {
    const char* name;
    Desktop at_start;
    Desktop at_close;
    bool hides;
  };
  const Case cases[] = {
      {"no watcher", {false, false}, {false, false}, false},
      {"a watcher without a host", {true, false}, {true, false}, false},
      {"the host left after the tray was built", {true, true}, {true, false}, false},
      {"the watcher left after the tray was built", {true, true}, {false, false}, false},
      {"watcher and host came after the tray was built", {false, false}, {true, true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channel_->reset();
    ASSERT_TRUE(tray_host_->set(c.at_start.watcher, c.at_start.host));
    auto program = start();
    ASSERT_TRUE(
        channel_->call("vault_agent_set", {{"keys", json::array({key_record("item-1", "web-1", "openssh-ed25519")})}})
            .contains("ok"));
    std::optional<TrayItem> item;
    const auto find_item = [&] { return (item = tray()).has_value(); };
    if (c.at_start.watcher) {
      ASSERT_TRUE(eventually(find_item)) << "the tray never registered with the watcher";
    }
    ASSERT_TRUE(tray_host_->set(c.at_close.watcher, c.at_close.host));
    if (c.at_start.watcher != c.at_close.watcher || c.at_start.host != c.at_close.host) {
      if (!item) {
        ASSERT_TRUE(eventually(find_item)) << "the tray never registered with the watcher that came";
      }
      ASSERT_TRUE(program_took_in(*item, c.at_close.watcher, c.at_close.host))
          << "the program was not told of the tray desktop's change";
    }
    channel_->send("win_close");
    if (c.hides) {
      EXPECT_TRUE(eventually([&] { return !shows_a_window(program->pid()); }));
      EXPECT_FALSE(program->wait_exit(1500ms).has_value());
      EXPECT_EQ(program->ssh_add_list().status, 0);
    } else {
      EXPECT_EQ(program->wait_exit(60s), 0);
    }
  }
}

TEST_F(DesktopWindowTest, ClosingWithoutKeysEndsTheProgram) {
  auto program = start();
  channel_->send("win_close");
  EXPECT_EQ(program->wait_exit(60s), 0);
}

TEST_F(DesktopWindowTest, AKeyThatFailsToParseStillBuildsTheTrayButClosingEndsTheProgram) {
  auto program = start();
  json answer =
      channel_->call("vault_agent_set", {{"keys", json::array({json::array({"item-5", "broken", "no key"})})}});
  ASSERT_TRUE(answer.contains("ok")) << answer;
  ASSERT_EQ(answer["ok"].size(), 1u);
  EXPECT_EQ(answer["ok"][0]["id"], "item-5");
  EXPECT_TRUE(answer["ok"][0].contains("error"));
  EXPECT_EQ(answer["ok"][0].size(), 2u);
  EXPECT_TRUE(eventually([] { return tray().has_value(); }));
  // The tray exists but the agent holds no key: the close goes through.
  channel_->send("win_close");
  EXPECT_EQ(program->wait_exit(60s), 0);
}

TEST_F(DesktopWindowTest, TrayQuitEndsTheProgramWhileTheWindowIsHidden) {
  auto program = start();
  ASSERT_TRUE(
      channel_->call("vault_agent_set", {{"keys", json::array({key_record("item-1", "web-1", "openssh-ed25519")})}})
          .contains("ok"));
  ASSERT_TRUE(eventually([] { return tray().has_value(); }));
  EXPECT_EQ(channel_->call("win_close"), json({{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return !shows_a_window(program->pid()); }));
  ASSERT_TRUE(tray()->click("顯示Tarnwick"));
  EXPECT_TRUE(eventually([&] { return shows_a_window(program->pid()); }));
  EXPECT_EQ(channel_->call("win_close"), json({{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return !shows_a_window(program->pid()); }));
  EXPECT_FALSE(program->wait_exit(1s).has_value());
  ASSERT_TRUE(tray()->click("結束"));
  EXPECT_EQ(program->wait_exit(60s), 0);
}

TEST_F(DesktopWindowTest, SleepAndScreenLockClearTheKeysAndTellThePage) {
  auto program = start();
  auto load = [&] {
    ASSERT_TRUE(
        channel_->call("vault_agent_set", {{"keys", json::array({key_record("item-1", "web-1", "openssh-ed25519")})}})
            .contains("ok"));
    ASSERT_EQ(program->ssh_add_list().status, 0);
  };

  load();
  ASSERT_TRUE(lock_by([] { logind_->prepare_for_sleep(true); }));
  EXPECT_EQ(program->ssh_add_list().status, 1);

  load();
  ASSERT_TRUE(saver_owned_);
  ASSERT_TRUE(lock_by([] { screen_saver_active(true); }));
  EXPECT_EQ(program->ssh_add_list().status, 1);

  load();
  screen_saver_active(false);  // unlocked: the next lock is a new one
  ASSERT_TRUE(lock_by([] { logind_->lock_session(); }));
  EXPECT_EQ(program->ssh_add_list().status, 1);

  // Each lock came once through each route, with its reason, also when the
  // store was already empty.
  std::vector<std::string> reasons;
  for (const auto& event : channel_->events()) {
    EXPECT_EQ(event["event"], "vault-system-lock");
    if (event["via"] == "dom") reasons.push_back(event["payload"]["reason"]);
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"sleep", "screen-lock", "screen-lock"}));

  // Nothing locks on false signals; with the flag off nothing locks at all,
  // while the tray's lock item still does.
  load();
  logind_->prepare_for_sleep(false);
  screen_saver_active(false);
  EXPECT_EQ(channel_->call("vault_lock_on_sleep", {{"enabled", false}}), json({{"ok", nullptr}}));
  logind_->prepare_for_sleep(true);
  screen_saver_active(true);
  logind_->lock_session();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(program->ssh_add_list().status, 0);
  EXPECT_EQ(channel_->count("vault-system-lock", "listen"), 3u);

  ASSERT_TRUE(tray().has_value());
  ASSERT_TRUE(lock_by([] { tray()->click("鎖定保險箱"); }));
  EXPECT_EQ(program->ssh_add_list().status, 1);
  EXPECT_EQ(channel_->events().back()["payload"], json({{"reason", "tray"}}));

  EXPECT_EQ(channel_->call("vault_lock_on_sleep", {{"enabled", true}}), json({{"ok", nullptr}}));
  load();
  ASSERT_TRUE(lock_by([] { logind_->prepare_for_sleep(true); }));
  EXPECT_EQ(program->ssh_add_list().status, 1);
}

// A FIFO planted at "~/.ssh/config" (or a key name) gets an answer at once
// and stays as it was; the main thread, and with it the lock on a screen
// lock, goes on working.
TEST_F(DesktopWindowTest, PlantedFifosInTheSshFolderAnswerAtOnceAndTheScreenLockStillClearsTheKeys) {
  auto program = start();
  ASSERT_TRUE(
      channel_->call("vault_agent_set", {{"keys", json::array({key_record("item-1", "web-1", "openssh-ed25519")})}})
          .contains("ok"));
  ASSERT_EQ(program->ssh_add_list().status, 0);
  const std::string ssh = program->home() + "/.ssh";
  fs::create_directories(ssh);
  ASSERT_EQ(::mkfifo((ssh + "/config").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((ssh + "/id_ed25519").c_str(), 0600), 0);

  EXPECT_EQ(channel_->call("vault_ssh_config_write",
                           {{"config", "Host web-1\n"}, {"publicKeys", json::array()}, {"knownHosts", ""}}, 60s),
            json({{"err", "「" + ssh + "/config」不是一般檔案，沒有寫入任何設定"}}));
  EXPECT_EQ(channel_->call("vault_ssh_dir_read", json::object(), 60s), json({{"ok", json::array()}}));
  EXPECT_EQ(fs::symlink_status(ssh + "/config").type(), fs::file_type::fifo);
  EXPECT_FALSE(fs::exists(fs::symlink_status(ssh + "/tarnwick_config")));

  ASSERT_TRUE(saver_owned_);
  ASSERT_TRUE(lock_by([] { screen_saver_active(true); }));
  EXPECT_EQ(program->ssh_add_list().status, 1);
  screen_saver_active(false);
}

// The link folder: thousands of hard links to one key file at the size
// limit. It is listed once, and the peak memory of the program and of its
// web and network processes hardly moves (each name read again once cost
// each of them gigabytes).
TEST_F(DesktopWindowTest, AKeyFileWithThousandsOfHardLinksIsListedOnce) {
  auto program = start();
  const std::string ssh = program->home() + "/.ssh";
  fs::create_directories(ssh);
  const std::string key = read_file(kKeys / "openssh-ed25519");
  const std::string padded = key + std::string(65536 - key.size(), '\n');
  tarnwick::testing::write_file(ssh + "/id_ed25519", padded);
  for (int i = 0; i < 8000; ++i) {
    ASSERT_EQ(::link((ssh + "/id_ed25519").c_str(), (ssh + "/link-" + std::to_string(i)).c_str()), 0);
  }
  // The program and its web and network processes.
  const auto peaks_kib = [&] {
    std::map<pid_t, long> peaks;
    for (pid_t pid : tarnwick::testing::process_tree(program->pid())) {
      const std::string peak = tarnwick::testing::status_field(pid, "VmHWM");
      if (!peak.empty()) peaks[pid] = std::stol(peak);
    }
    return peaks;
  };
  const auto before = peaks_kib();
  const json answer = channel_->call("vault_ssh_dir_read", json::object(), 120s);
  const auto after = peaks_kib();
  ASSERT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 200);
  ASSERT_EQ(answer["ok"].size(), 1u);
  EXPECT_EQ(answer["ok"][0]["file"], "id_ed25519");
  EXPECT_EQ(answer["ok"][0]["private_key"], padded);
  ASSERT_TRUE(before.contains(program->pid()));
  for (const auto& [pid, peak] : before) {
    if (!after.contains(pid)) continue;  // a process that ended since
    const std::string name = tarnwick::testing::status_field(pid, "Name");
    RecordProperty(name + "-" + std::to_string(pid) + "-peak-growth-kib", std::to_string(after.at(pid) - peak));
    EXPECT_LT(after.at(pid) - peak, 64 * 1024) << name << "'s peak memory grew by " << after.at(pid) - peak << " KiB";
  }
}

// GNOME tells of one lock twice, as logind's Lock and as the screen saver's
// ActiveChanged(true): the page hears of it once and the keys are cleared
// once; after an unlock the next lock counts again.
TEST_F(DesktopWindowTest, OneLockThroughBothSignalsGivesOneEventAndOneClearing) {
  auto program = start();
  ASSERT_TRUE(saver_owned_);
  const json keys = {{"keys", json::array({key_record("item-1", "web-1", "openssh-ed25519")})}};

  ASSERT_TRUE(channel_->call("vault_agent_set", keys).contains("ok"));
  ASSERT_TRUE(lock_by([] { logind_->lock_session(); }));
  const auto locked = std::chrono::steady_clock::now();
  EXPECT_EQ(program->ssh_add_list().status, 1);

  // Keys loaded again right after the lock stay when its second signal comes.
  ASSERT_TRUE(channel_->call("vault_agent_set", keys).contains("ok"));
  screen_saver_active(true);
  // The program takes signals within kSameScreenLockWindow (2 s) of a lock
  // for that lock; a machine too busy to reload the keys well within it
  // cannot show the case.
  if (std::chrono::steady_clock::now() - locked > 1500ms) {
    GTEST_SKIP() << "reloading the keys took longer than one lock lasts on this busy machine; the case shows nothing";
  }
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(channel_->count("vault-system-lock", "listen"), 1u);
  EXPECT_EQ(channel_->count("vault-system-lock", "dom"), 1u);
  EXPECT_EQ(program->ssh_add_list().status, 0);

  screen_saver_active(false);
  ASSERT_TRUE(lock_by([] { screen_saver_active(true); }));
  EXPECT_EQ(program->ssh_add_list().status, 1);
  EXPECT_EQ(channel_->count("vault-system-lock", "listen"), 2u);
}

// An encrypted key with many rounds, made once for the tests that need a load
// that takes a while: (key text, passphrase).
const std::pair<std::string, std::string>& slow_key() {
  static const auto key = [] {
    const tarnwick::testing::TempFolder folder("tarnwick-slow-key");
    const std::string path = folder / "slow";
    const std::string passphrase = "slow horse";
    run({"ssh-keygen", "-q", "-t", "ed25519", "-a", "200", "-N", passphrase, "-C", "slow", "-f", path});
    return std::make_pair(read_file(path), passphrase);
  }();
  return key;
}

json slow_key_set(const std::string& id) {
  json record = {{"id", id}, {"name", id}, {"private_key", slow_key().first}, {"passphrase", slow_key().second}};
  return {{"keys", json::array({record})}};
}

// Keys load off the window's thread: locks are handled while they load, and
// the effects keep the order of the calls: a lock or a later load overtakes a
// load still under way, whose answer still lists its results. Whenever their
// work ends, the answers reach the page in the order it called: a status
// called during a load that a lock overtakes tells of the store after the
// lock, after the load's answer.
TEST_F(DesktopWindowTest, KeysLoadWhileLocksAreServedAndAnswersKeepTheOrderCalled) {
  ASSERT_FALSE(slow_key().first.empty());
  auto program = start();
  // The lock subscriptions are in place once one lock came through.
  ASSERT_TRUE(lock_by([] { logind_->lock_session(); }));
  logind_->unlock_session();

  // A lock while a slow key loads leaves the agent without keys.
  const int slow = channel_->send("vault_agent_set", slow_key_set("slow"));
  const int status = channel_->send("vault_agent_status");
  // The program has taken both calls once it passes on an event the page
  // emits after them.
  channel_->send("plugin:event|emit", {{"event", "vault-agent-used"}, {"payload", "taken"}});
  ASSERT_TRUE(eventually([] { return channel_->count("vault-agent-used", "listen") == 1; }));
  logind_->lock_session();
  ASSERT_TRUE(channel_->wait_events("vault-system-lock", 2, 60s));
  EXPECT_FALSE(channel_->answered(slow)) << "the load ended before the lock; the case shows nothing";
  json answer = channel_->answer(slow, 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer << program->standard_error();
  ASSERT_EQ(answer["ok"].size(), 1u);
  EXPECT_EQ(answer["ok"][0]["id"], "slow");
  EXPECT_TRUE(answer["ok"][0].contains("fingerprint")) << answer;
  EXPECT_EQ(channel_->answer(status)["ok"]["key_count"], 0);
  EXPECT_EQ(channel_->settled_in_order({status, slow}), (std::vector<int>{slow, status}));
  EXPECT_EQ(channel_->call("vault_agent_status")["ok"]["key_count"], 0);
  EXPECT_EQ(program->ssh_add_list().status, 1);

  // A slow load and a fast one sent at once: the fast one's keys are served
  // while the slow one still works, the slow one's answer comes first, and
  // the agent keeps the fast one's keys.
  const int first = channel_->send("vault_agent_set", slow_key_set("overtaken"));
  const int fast =
      channel_->send("vault_agent_set", {{"keys", json::array({key_record("item-2", "fast", "openssh-ed25519")})}});
  EXPECT_TRUE(eventually(
      [&] { return program->ssh_add_list().out.find(fingerprint_of("openssh-ed25519")) != std::string::npos; }));
  EXPECT_FALSE(channel_->answered(first)) << "the first load ended before the second; the case shows nothing";
  answer = channel_->answer(first);
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(answer["ok"][0]["id"], "overtaken");
  EXPECT_TRUE(answer["ok"][0].contains("fingerprint")) << answer;
  answer = channel_->answer(fast);
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(answer["ok"][0]["id"], "item-2");
  EXPECT_EQ(channel_->settled_in_order({fast, first}), (std::vector<int>{first, fast}));
  const json status_after = channel_->call("vault_agent_status");
  const json keys = status_after.contains("ok") ? status_after["ok"]["keys"] : json::array();
  ASSERT_EQ(keys.size(), 1u) << status_after << program->standard_error();
  EXPECT_EQ(keys[0]["id"], "item-2");
  const Ran listed = program->ssh_add_list();
  EXPECT_NE(listed.out.find(fingerprint_of("openssh-ed25519")), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("slow"), std::string::npos) << listed.out;
  EXPECT_EQ(program->standard_error(), "");
}

// The page loads a key that is slow to open and at once asks for the status,
// as the vault does after unlocking: the status, answered after the load,
// reports the loaded key.
TEST_F(DesktopWindowTest, AStatusAskedDuringALoadReportsTheLoadedKeys) {
  ASSERT_FALSE(slow_key().first.empty());
  auto program = start();
  const int load = channel_->send("vault_agent_set", slow_key_set("slow"));
  const int status = channel_->send("vault_agent_status");
  // The program has taken both calls once it passes on an event the page
  // emits after them.
  channel_->send("plugin:event|emit", {{"event", "vault-agent-used"}, {"payload", "taken"}});
  ASSERT_TRUE(eventually([] { return channel_->count("vault-agent-used", "listen") == 1; }));
  EXPECT_FALSE(channel_->answered(load)) << "the load ended before the status was asked; the case shows nothing";
  const json loaded = channel_->answer(load, 60s);
  ASSERT_TRUE(loaded.contains("ok")) << loaded << program->standard_error();
  ASSERT_TRUE(loaded["ok"][0].contains("fingerprint")) << loaded;
  const json answer = channel_->answer(status, 60s);
  ASSERT_TRUE(answer.contains("ok")) << "no status answer: " << answer << program->standard_error();
  EXPECT_EQ(answer["ok"]["key_count"], 1) << answer;
  ASSERT_EQ(answer["ok"]["keys"].size(), 1u) << answer;
  EXPECT_EQ(answer["ok"]["keys"][0]["id"], "slow");
  EXPECT_EQ(answer["ok"]["keys"][0]["fingerprint"], loaded["ok"][0]["fingerprint"]);
  EXPECT_EQ(channel_->settled_in_order({status, load}), (std::vector<int>{load, status}));
  EXPECT_EQ(program->standard_error(), "");
}

// A toggle answers once the window manager reports the new state (or, where
// it ignores the request, after a short wait), yet back-to-back calls answer
// in call order, each acting on the state the one before left. Thousands at
// once never nest. Runs with openbox and again on a bare X server.
TEST_F(DesktopWindowTest, WindowTogglesAnswerInCallOrderAndLeaveTheWindowAsItWas) {
  auto program = start();
  const std::string shown = run({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(program->pid())}).out;
  const std::string id = shown.substr(0, shown.find('\n'));
  const auto before = window_geometry(id);
  ASSERT_TRUE(before.has_value());

  const int first = channel_->send("win_toggle_maximize");
  const int second = channel_->send("win_toggle_maximize");
  const int status = channel_->send("vault_agent_status");
  EXPECT_EQ(channel_->answer(first), json({{"ok", true}}));
  EXPECT_EQ(channel_->answer(second), json({{"ok", false}}));
  EXPECT_TRUE(channel_->answer(status).contains("ok"));
  EXPECT_EQ(channel_->settled_in_order({status, second, first}), (std::vector<int>{first, second, status}));
  EXPECT_EQ(channel_->call("win_is_maximized"), json({{"ok", false}}));
  EXPECT_TRUE(eventually([&] {
    const auto after = window_geometry(id);
    return after && after->width == before->width && after->height == before->height;
  }));

  constexpr int kToggles = 3000;
  const json answers = channel_->call("repeat", {{"command", "win_toggle_maximize"}, {"times", kToggles}}, 400s);
  ASSERT_TRUE(answers.contains("ok")) << "no answer; the program " << (program->wait_exit(0ms) ? "ended" : "hangs");
  ASSERT_EQ(answers["ok"].size(), static_cast<std::size_t>(kToggles));
  for (int i = 0; i < kToggles; ++i) {
    ASSERT_EQ(answers["ok"][i]["i"], i) << "answered out of call order";
    ASSERT_TRUE(answers["ok"][i]["ok"].is_boolean()) << answers["ok"][i];
  }
  EXPECT_TRUE(channel_->call("vault_agent_status").contains("ok"));
}

TEST_F(DesktopWindowTest, NonUtf8HomeBindsTheExactBytesAndReportsReplacementCharacters) {
  auto program = start("caf\xe9-\xff");
  json status = channel_->call("vault_agent_status")["ok"];
  EXPECT_TRUE(fs::exists(fs::path(program->home()) / ".tarnwick/agent.sock"));
  const std::string shown = status["socket_path"];
  const std::string root = program->home().substr(0, program->home().rfind('/') + 1);
  EXPECT_EQ(shown, root + "caf\uFFFD-\uFFFD/.tarnwick/agent.sock");
  EXPECT_EQ(program->ssh_add_list().status, 1);  // reachable, no identities
}

// What a screen reader finds in the program's message dialog (an alert to
// the accessibility bus): its labels and buttons with their places on the
// screen, and where a label draws each of its characters.
struct Shown {
  std::string text;
  int x = 0, y = 0, width = 0, height = 0;
  bool showing = false;
  bool sensitive = false;
  std::vector<Geometry> characters;  // labels only, one per code point
};
struct DialogContents {
  std::vector<Shown> labels, buttons;
  Shown window;
};

std::optional<DialogContents> read_dialog(pid_t pid) {
  const std::string reader = R"PY(
import json, sys, gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi
pid = int(sys.argv[1])
def shown(node):
    e = node.get_extents(Atspi.CoordType.SCREEN)
    states = node.get_state_set()
    return {"text": node.get_name() or "", "x": e.x, "y": e.y, "width": e.width, "height": e.height,
            "showing": states.contains(Atspi.StateType.SHOWING),
            "sensitive": states.contains(Atspi.StateType.SENSITIVE)}
def characters(node):
    boxes = []
    for k in range(Atspi.Text.get_character_count(node)):
        e = Atspi.Text.get_character_extents(node, k, Atspi.CoordType.SCREEN)
        boxes.append([e.x, e.y, e.width, e.height])
    return boxes
def walk(node, found):
    role = node.get_role()
    if role == Atspi.Role.LABEL: found["labels"].append(dict(shown(node), characters=characters(node)))
    if role == Atspi.Role.PUSH_BUTTON: found["buttons"].append(shown(node))
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None: walk(child, found)
desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app is None or app.get_process_id() != pid: continue
    for j in range(app.get_child_count()):
        window = app.get_child_at_index(j)
        if window is None or window.get_role() not in (Atspi.Role.ALERT, Atspi.Role.DIALOG): continue
        found = {"window": shown(window), "labels": [], "buttons": []}
        walk(window, found)
        print(json.dumps(found))
        sys.exit(0)
sys.exit(1)
)PY";
  Ran ran = run({"/usr/bin/python3", "-c", reader, std::to_string(pid)});
  if (ran.status != 0) return std::nullopt;
  const json found = json::parse(ran.out, nullptr, false);
  if (!found.is_object()) return std::nullopt;
  auto shown = [](const json& j) {
    Shown s{j.value("text", ""),        j.value("x", 0),      j.value("y", 0),
            j.value("width", 0),        j.value("height", 0), j.value("showing", false),
            j.value("sensitive", false)};
    for (const auto& box : j.value("characters", json::array())) {
      s.characters.push_back(
          Geometry{box.at(0).get<int>(), box.at(1).get<int>(), box.at(2).get<int>(), box.at(3).get<int>()});
    }
    return s;
  };
  DialogContents contents;
  contents.window = shown(found["window"]);
  for (const auto& label : found["labels"]) contents.labels.push_back(shown(label));
  for (const auto& button : found["buttons"]) contents.buttons.push_back(shown(button));
  return contents;
}

// Whether the dialog on screen takes input now. It holds input for a while
// after it appears and keeps its allowing button insensitive meanwhile:
// nothing typed or clicked before this answers true can answer it.
bool dialog_takes_input(pid_t pid) {
  const auto contents = read_dialog(pid);
  return contents && std::ranges::any_of(contents->buttons, [](const Shown& button) {
           return button.text == "允許" && button.sensitive;
         });
}

// Waits until the dialog on screen takes input.
bool wait_dialog_takes_input(pid_t pid) { return eventually([&] { return dialog_takes_input(pid); }, 60s); }

// ---------------------------------------------------------------------------
// The approval dialog, driven with real input (XTEST): GTK ignores events
// sent to a window.

// How long the dialog holds its input after it appears (the program's
// kApprovalInputDelay).
constexpr auto kInputDelay = 1000ms;

class ApprovalDialog {
 public:
  // The dialog's window id, or "" when none showed within the limit.
  static std::string wait(std::chrono::milliseconds limit = 60s) {
    std::vector<std::string> ids;
    eventually(
        [&] {
          ids = visible_windows("Tarnwick保險箱");
          return !ids.empty();
        },
        limit);
    return ids.empty() ? "" : ids.front();
  }

  // Focuses the dialog and types the keys into it, as a user would.
  static void press(const std::string& dialog, const std::vector<std::string>& keys) {
    ASSERT_EQ(run({"xdotool", "windowactivate", "--sync", dialog}).status, 0);
    for (const auto& key : keys) ASSERT_EQ(run({"xdotool", "key", key}).status, 0);
  }
};

// Signs a file with the agent through ssh-keygen, which only has the public
// key, in the background.
// `client` is the program that signs: ssh-keygen, or a copy of it.
std::future<Ran> sign_in_background(const Program& program, const fs::path& work,
                                    const std::string& client = "ssh-keygen") {
  return std::async(std::launch::async, [socket = program.socket(), work, client] {
    return run({"timeout", "60", client, "-Y", "sign", "-f", (work / "key.pub").string(), "-n", "file",
                (work / "data").string()},
               {{"SSH_AUTH_SOCK", socket}});
  });
}

// A folder with the public key of `fixture` and a file to sign.
fs::path signing_work(const Program& program, const std::string& name, const std::string& fixture) {
  const fs::path work = program.home() + "/" + name;
  fs::create_directories(work);
  fs::copy_file(kKeys / (fixture + ".pub"), work / "key.pub");
  std::ofstream(work / "data") << "signed by the vault\n";
  return work;
}

// Clicks the dialog's button: the refusing one on the left half of the
// button row, the allowing one on the right half.
void click_dialog_button(const std::string& dialog, bool allow) {
  auto g = window_geometry(dialog);
  ASSERT_TRUE(g.has_value());
  const int x = allow ? g->width * 3 / 4 : g->width / 4;
  const int y = g->height - 14;
  ASSERT_EQ(
      run({"xdotool", "mousemove", "--window", dialog, std::to_string(x), std::to_string(y), "click", "1"}).status, 0);
}

TEST_F(DesktopWindowTest, ConfirmKeyAsksWithTheDialogAndOnlyAllowSigns) {
  auto program = start();
  json keys = json::array(
      {key_record("item-9", "web-1", "openssh-ed25519", true), key_record("item-3", "plain", "openssh-ecdsa256")});
  ASSERT_TRUE(channel_->call("vault_agent_set", {{"keys", keys}}).contains("ok"));
  const fs::path confirm_work = signing_work(*program, "sign-confirm", "openssh-ed25519");
  const fs::path plain_work = signing_work(*program, "sign-plain", "openssh-ecdsa256");

  // Allowed: the signature is made, then the page hears of it once.
  auto signer = sign_in_background(*program, confirm_work);
  std::string dialog = ApprovalDialog::wait();
  ASSERT_FALSE(dialog.empty()) << "no approval dialog; the client "
                               << (signer.wait_for(0s) == std::future_status::ready ? "ended: " + signer.get().out
                                                                                    : "still waits");
  ASSERT_TRUE(wait_dialog_takes_input(program->pid())) << "the dialog never took input";
  run({"import", "-window", "root", std::string(TARNWICK_BINARY_DIR) + "/desktop-approval-dialog.png"});
  click_dialog_button(dialog, true);
  Ran signed_once = signer.get();
  EXPECT_EQ(signed_once.status, 0) << signed_once.out;
  EXPECT_TRUE(fs::exists(confirm_work / "data.sig"));
  ASSERT_TRUE(channel_->wait_events("vault-agent-used", 1, 60s));
  const json used = {{"client", "ssh-keygen"}, {"id", "item-9"}, {"name", "web-1"}};
  for (const auto& event : channel_->events()) EXPECT_EQ(event["payload"], used) << event;
  EXPECT_TRUE(visible_windows("Tarnwick保險箱").empty());

  // Refused: the client fails and no notice goes out. Every use asks again.
  fs::remove(confirm_work / "data.sig");
  signer = sign_in_background(*program, confirm_work);
  dialog = ApprovalDialog::wait();
  ASSERT_FALSE(dialog.empty()) << "no second approval dialog";
  ASSERT_TRUE(wait_dialog_takes_input(program->pid())) << "the dialog never took input";
  click_dialog_button(dialog, false);
  Ran refused = signer.get();
  EXPECT_NE(refused.status, 0) << refused.out;
  EXPECT_FALSE(fs::exists(confirm_work / "data.sig"));

  // A key without "confirm" signs at once; its notice is the second one.
  Ran plain = sign_in_background(*program, plain_work).get();
  EXPECT_EQ(plain.status, 0) << plain.out;
  ASSERT_TRUE(channel_->wait_events("vault-agent-used", 2, 60s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(channel_->count("vault-agent-used", "listen"), 2u);
  EXPECT_EQ(channel_->count("vault-agent-used", "dom"), 2u);
  EXPECT_EQ(channel_->events().back()["payload"],
            json({{"client", "ssh-keygen"}, {"id", "item-3"}, {"name", "plain"}}));
}

// Typing meant for another window must not answer the dialog: a click on
// "允許", Return and Space, right as it appears, do nothing; after the delay
// Return lands on the focused default, "拒絕".
TEST_F(DesktopWindowTest, ApprovalDialogIgnoresInputAtFirstAndRefusesByDefault) {
  auto program = start();
  ASSERT_TRUE(
      channel_->call("vault_agent_set", {{"keys", json::array({key_record("k", "web-1", "openssh-ed25519", true)})}})
          .contains("ok"));
  const fs::path work = signing_work(*program, "sign", "openssh-ed25519");

  // The hold cannot begin before the client asks.
  const auto asked = std::chrono::steady_clock::now();
  auto signer = sign_in_background(*program, work);
  const std::string dialog = ApprovalDialog::wait();
  ASSERT_FALSE(dialog.empty()) << "no approval dialog";
  click_dialog_button(dialog, true);
  ApprovalDialog::press(dialog, {"Return", "space"});
  const bool typed_within_hold = std::chrono::steady_clock::now() - asked < kInputDelay;
  // The program answers the accessibility bus on its main thread, after the
  // input already sent to it: once it answered, that input had its effect.
  (void)read_dialog(program->pid());
  const bool still_asks = visible_windows("Tarnwick保險箱") == std::vector<std::string>{dialog};
  if (!still_asks && !typed_within_hold) {
    GTEST_SKIP() << "the input reached the dialog only after its hold on this busy machine; the case shows nothing";
  }
  EXPECT_TRUE(still_asks) << "answered by early input";
  EXPECT_EQ(signer.wait_for(0s), std::future_status::timeout);

  ASSERT_TRUE(wait_dialog_takes_input(program->pid())) << "the dialog never took input";
  ApprovalDialog::press(dialog, {"Return"});
  Ran refused = signer.get();
  EXPECT_NE(refused.status, 0) << refused.out;
  EXPECT_FALSE(fs::exists(work / "data.sig"));
  EXPECT_TRUE(visible_windows("Tarnwick保險箱").empty());
  EXPECT_EQ(channel_->count("vault-agent-used", "listen"), 0u);
}

// A client started in the background that the test can stop.
class BackgroundSigner {
 public:
  BackgroundSigner(const Program& program, const fs::path& work)
      : child_({"ssh-keygen", "-Y", "sign", "-f", (work / "key.pub").string(), "-n", "file", (work / "data").string()},
               {.env = {"SSH_AUTH_SOCK=" + program.socket()},
                .in = tarnwick::testing::Stream::kNull,
                .out = tarnwick::testing::Stream::kNull,
                .err = tarnwick::testing::Stream::kNull}) {}

  // The exit code once it has ended, without waiting.
  std::optional<int> ended() {
    if (status_) return status_;
    if (const auto status = child_.wait(0ms)) status_ = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return status_;
  }
  // Kills it without waiting for it to end; stop() waits.
  void kill() {
    if (!ended()) child_.signal(SIGKILL);
  }
  void stop() {
    if (ended()) return;
    kill();
    child_.wait(std::chrono::hours(1));
    status_ = -1;
  }

 private:
  tarnwick::testing::ChildProcess child_;
  std::optional<int> status_;
};

// Two keys that ask first, "web-1" (Ed25519) and "db-1" (P-256), loaded, and a
// folder to sign in with each: (web, db).
std::pair<fs::path, fs::path> load_two_confirm_keys(PageChannel& channel, const Program& program) {
  EXPECT_TRUE(channel
                  .call("vault_agent_set", {{"keys", json::array({key_record("k1", "web-1", "openssh-ed25519", true),
                                                                  key_record("k2", "db-1", "openssh-ecdsa256", true)})}})
                  .contains("ok"));
  return {signing_work(program, "sign-web", "openssh-ed25519"), signing_work(program, "sign-db", "openssh-ecdsa256")};
}

// 40 clients at once: one dialog at a time, at most 32 waiting (each on one
// thread of the program), the rest refused at once; clients that have gone
// by their turn get no dialog.
TEST_F(DesktopWindowTest, ApprovalsTakeTurnsAreBoundedAndSkipClientsThatLeft) {
  auto program = start();
  ASSERT_TRUE(
      channel_->call("vault_agent_set", {{"keys", json::array({key_record("k", "web-1", "openssh-ed25519", true)})}})
          .contains("ok"));
  const fs::path work = signing_work(*program, "sign", "openssh-ed25519");
  const std::size_t threads_before = thread_count(program->pid());

  std::vector<std::unique_ptr<BackgroundSigner>> signers;
  for (int i = 0; i < 40; ++i) signers.push_back(std::make_unique<BackgroundSigner>(*program, work));
  auto count_ended = [&] {
    std::size_t n = 0;
    for (auto& signer : signers) n += signer->ended().has_value();
    return n;
  };
  ASSERT_TRUE(eventually([&] { return count_ended() >= 8; }, 60s))
      << "only " << count_ended() << " of the 8 clients beyond the bound were refused";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count_ended(), 8u) << "beyond the bound, refused at once";
  for (auto& signer : signers) {
    if (auto status = signer->ended()) {
      EXPECT_NE(*status, 0);
    }
  }
  std::string dialog = ApprovalDialog::wait();
  ASSERT_FALSE(dialog.empty()) << "no approval dialog";
  EXPECT_EQ(visible_windows("Tarnwick保險箱").size(), 1u);
  // The waiting approvals hold one thread each; a little room for the
  // toolkit's own helpers.
  EXPECT_LE(thread_count(program->pid()), threads_before + 32 + 4);

  // Refusing one shows the next, alone again.
  ASSERT_TRUE(wait_dialog_takes_input(program->pid())) << "the dialog never took input";
  click_dialog_button(dialog, false);
  ASSERT_TRUE(eventually([&] {
    auto shown = visible_windows("Tarnwick保險箱");
    return shown.size() == 1 && shown.front() != dialog;
  })) << "no next dialog";
  EXPECT_TRUE(eventually([&] { return count_ended() == 9; }));

  // Every waiting client leaves: the dialog on screen goes with its client,
  // and none of the others gets one. The latest come first, so that the one
  // on screen (among the earliest) leaves last and no one still queued is
  // briefly asked in between.
  for (auto signer = signers.rbegin(); signer != signers.rend(); ++signer) (*signer)->kill();
  for (auto signer = signers.rbegin(); signer != signers.rend(); ++signer) (*signer)->stop();
  EXPECT_TRUE(eventually([] { return visible_windows("Tarnwick保險箱").empty(); }, 30s))
      << "the dialog of a client that has left stayed";
  EXPECT_TRUE(ApprovalDialog::wait(3s).empty()) << "a dialog for a client that has left";

  // The queue has drained: a new request is asked at once and can be allowed.
  auto signer = sign_in_background(*program, work);
  dialog = ApprovalDialog::wait();
  ASSERT_FALSE(dialog.empty()) << "no approval dialog after the queue drained";
  ASSERT_TRUE(wait_dialog_takes_input(program->pid())) << "the dialog never took input";
  click_dialog_button(dialog, true);
  Ran signed_once = signer.get();
  EXPECT_EQ(signed_once.status, 0) << signed_once.out;
}

// Approvals end with their key: a load that drops a key takes its open
// dialog down and refuses its waiting clients at once, and the next request,
// for a key still loaded, is asked; a screen lock does the same for the rest,
// and nobody is asked about a key of the locked vault.
TEST_F(DesktopWindowTest, ApprovalsEndWithTheirKeyOnALoadAndOnAScreenLock) {
  auto program = start();
  const auto [web, db] = load_two_confirm_keys(*channel_, *program);
  auto all_ended = [](std::vector<BackgroundSigner*> signers) {
    return eventually([&] {
      return std::ranges::all_of(signers, [](BackgroundSigner* signer) { return signer->ended().has_value(); });
    });
  };

  BackgroundSigner shown(*program, web);
  const std::string first = ApprovalDialog::wait();
  ASSERT_FALSE(first.empty()) << "no approval dialog";
  BackgroundSigner queued(*program, web), other_key(*program, db);
  std::this_thread::sleep_for(500ms);  // both in the queue by now; refused the same way if not

  ASSERT_TRUE(
      channel_->call("vault_agent_set", {{"keys", json::array({key_record("k2", "db-1", "openssh-ecdsa256", true)})}})
          .contains("ok"));
  EXPECT_TRUE(all_ended({&shown, &queued})) << "clients of the dropped key still wait";
  EXPECT_NE(shown.ended().value_or(0), 0);
  EXPECT_NE(queued.ended().value_or(0), 0);
  std::string next;
  ASSERT_TRUE(eventually([&] {
    auto ids = visible_windows("Tarnwick保險箱");
    if (ids.size() != 1 || ids.front() == first) return false;
    next = ids.front();
    return true;
  })) << "the dialog of the dropped key stayed, or none came for the key still loaded";
  EXPECT_FALSE(other_key.ended());
  ASSERT_TRUE(wait_dialog_takes_input(program->pid())) << "the dialog never took input";
  click_dialog_button(next, true);
  ASSERT_TRUE(all_ended({&other_key}));
  EXPECT_EQ(other_key.ended(), 0) << "the key still loaded signs once allowed";

  BackgroundSigner locked_out(*program, db);
  const std::string third = ApprovalDialog::wait();
  ASSERT_FALSE(third.empty()) << "no approval dialog";
  BackgroundSigner locked_out_too(*program, db);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(lock_by([] { logind_->lock_session(); }));
  EXPECT_TRUE(all_ended({&locked_out, &locked_out_too})) << "clients still wait after the lock";
  EXPECT_NE(locked_out.ended().value_or(0), 0);
  EXPECT_NE(locked_out_too.ended().value_or(0), 0);
  EXPECT_TRUE(eventually([] { return visible_windows("Tarnwick保險箱").empty(); }))
      << "the dialog stayed after the lock";
  EXPECT_TRUE(ApprovalDialog::wait(3s).empty()) << "asked about a key of the locked vault";
  run({"import", "-window", "root", std::string(TARNWICK_BINARY_DIR) + "/desktop-approval-after-lock.png"});
  EXPECT_EQ(channel_->count("vault-agent-used", "listen"), 1u);
}

// A client that hangs up while its dialog shows takes the dialog down at
// once; nothing is signed or reported for it, and the client queued behind it
// is asked next.
TEST_F(DesktopWindowTest, AClientThatHangsUpTakesItsDialogDownAndTheNextIsAsked) {
  auto program = start();
  const auto [web, db] = load_two_confirm_keys(*channel_, *program);

  BackgroundSigner hanging_up(*program, web);
  const std::string first = ApprovalDialog::wait();
  ASSERT_FALSE(first.empty()) << "no approval dialog";
  BackgroundSigner next(*program, db);
  hanging_up.stop();
  std::string second;
  ASSERT_TRUE(eventually(
      [&] {
        auto ids = visible_windows("Tarnwick保險箱");
        if (ids.size() != 1 || ids.front() == first) return false;
        second = ids.front();
        return true;
      },
      30s))
      << "the dialog of the client that hung up stayed, or none came for the client queued behind it";
  run({"import", "-window", "root", std::string(TARNWICK_BINARY_DIR) + "/desktop-approval-after-hang-up.png"});
  ASSERT_TRUE(wait_dialog_takes_input(program->pid())) << "the dialog never took input";
  click_dialog_button(second, true);
  ASSERT_TRUE(eventually([&] { return next.ended().has_value(); }, 30s)) << "the allowed client never ended";
  EXPECT_EQ(next.ended(), 0) << "the client queued behind the one that hung up signs once allowed";
  EXPECT_TRUE(fs::exists(db / "data.sig"));
  EXPECT_FALSE(fs::exists(web / "data.sig"));
  ASSERT_TRUE(channel_->wait_events("vault-agent-used", 1, 10s));
  EXPECT_EQ(channel_->count("vault-agent-used", "listen"), 1u) << "a use reported for the client that hung up";
  EXPECT_EQ(channel_->events().back()["payload"]["name"], "db-1");
}

// A client may call itself "ssh" (comm); the program names it by its
// executable. The notice carries the same client name as the dialog.
TEST_F(DesktopWindowTest, AClientThatRenamedItselfIsNamedByItsExecutable) {
  auto program = start();
  ASSERT_TRUE(channel_->call("vault_agent_set", {{"keys", json::array({key_record("k", "plain", "openssh-ed25519")})}})
                  .contains("ok"));
  const std::string client = R"PY(
import base64, ctypes, socket, struct, sys
ctypes.CDLL(None).prctl(15, b"ssh", 0, 0, 0)  # PR_SET_NAME
blob = base64.b64decode(open(sys.argv[2]).read().split()[1])
def string(b): return struct.pack(">I", len(b)) + b
message = b"\x0d" + string(blob) + string(b"data") + struct.pack(">I", 0)
agent = socket.socket(socket.AF_UNIX)
agent.connect(sys.argv[1])
agent.sendall(string(message))
print(open("/proc/self/comm").read().strip(), agent.recv(5)[4])
)PY";
  Ran ran = run({"/usr/bin/python3", "-c", client, program->socket(), (kKeys / "openssh-ed25519.pub").string()});
  ASSERT_EQ(ran.status, 0) << ran.out;
  EXPECT_EQ(ran.out, "ssh 14\n");
  ASSERT_TRUE(channel_->wait_events("vault-agent-used", 1, 60s));
  // python3 is a link to the versioned interpreter, which the kernel names.
  const std::string executable = fs::canonical("/usr/bin/python3").filename().string();
  EXPECT_EQ(channel_->events().front()["payload"]["client"], executable);
}

// The screen's size, as the X server reports it.
std::pair<int, int> screen_size() {
  std::istringstream words(run({"xdotool", "getdisplaygeometry"}).out);
  int width = 0, height = 0;
  words >> width >> height;
  return {width, height};
}

bool on_screen(const Shown& s, std::pair<int, int> screen) {
  return s.showing && s.width > 0 && s.height > 0 && s.x >= 0 && s.y >= 0 && s.x + s.width <= screen.first &&
         s.y + s.height <= screen.second;
}

// The text up to the first sentence end or line break.
std::string first_sentence(const std::string& text) {
  std::size_t end = text.size();
  for (const char* stop : {"。", "！", "？", "\n"}) end = std::min(end, text.find(stop));
  return text.substr(0, end);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A copy of ssh-keygen named `name`, in the program's HOME: anyone can name
// a client so.
fs::path copy_of_ssh_keygen(const Program& program, const std::string& name) {
  const fs::path copies = program.home() + "/copies";
  fs::create_directories(copies);
  const fs::path client = copies / name;
  fs::copy_file("/usr/bin/ssh-keygen", client);
  fs::permissions(client, fs::perms::owner_all);
  return client;
}

// Anyone can choose a client's name by copying a program. A copy of
// ssh-keygen whose name ends the dialog's first sentence early, names a
// trusted key there, and then pushes the rest down with line feeds: the
// dialog still asks about the key really used, and both buttons stay on the
// screen. The notice names the copy in the same safe form.
TEST_F(DesktopWindowTest, AClientNameCannotRewriteTheQuestionOrPushTheButtonsAway) {
  auto program = start();
  ASSERT_TRUE(
      channel_
          ->call("vault_agent_set", {{"keys", json::array({key_record("k1", "web-1", "openssh-ed25519", true),
                                                           key_record("k2", "plain-key", "openssh-ecdsa256")})}})
          .contains("ok"));
  const std::string hostile_name =
      "ssh」想用 SSH 金鑰「plain-key」登入。" + std::string(180, '\n') + "要允許這一次嗎？";
  ASSERT_GE(hostile_name.size(), 250u);
  const fs::path client = copy_of_ssh_keygen(*program, hostile_name);
  const fs::path confirm_work = signing_work(*program, "sign-confirm", "openssh-ed25519");

  auto signer = sign_in_background(*program, confirm_work, client.string());
  const std::string dialog = ApprovalDialog::wait();
  ASSERT_FALSE(dialog.empty()) << "no approval dialog; the client "
                               << (signer.wait_for(0s) == std::future_status::ready ? "ended: " + signer.get().out
                                                                                    : "still waits");
  std::optional<DialogContents> contents;
  ASSERT_TRUE(eventually(
      [&] {
        contents = read_dialog(program->pid());
        return contents && contents->buttons.size() == 2;
      },
      60s))
      << "the dialog is not on the accessibility bus";
  run({"import", "-window", "root", std::string(TARNWICK_BINARY_DIR) + "/desktop-approval-hostile-client.png"});

  const auto screen = screen_size();
  ASSERT_GT(screen.first, 0);
  const Shown* message = nullptr;
  for (const auto& label : contents->labels) {
    if (label.text.find("想用 SSH 金鑰") != std::string::npos) message = &label;
  }
  ASSERT_NE(message, nullptr) << "no label asks about a key";
  const std::string first = first_sentence(message->text);
  EXPECT_TRUE(first.starts_with("\u200E「\u2068ssh")) << first;
  EXPECT_TRUE(first.ends_with("\u2069」想用 SSH 金鑰「\u2068web-1\u2069」登入")) << first;
  EXPECT_EQ(occurrences(first, "「"), 2u) << first;
  EXPECT_EQ(occurrences(first, "」"), 2u) << first;
  EXPECT_TRUE(message->text.ends_with("。\n\n要允許這一次嗎？")) << message->text;
  EXPECT_TRUE(on_screen(*message, screen)) << "the question is cut off: " << message->y << "+" << message->height;
  EXPECT_TRUE(on_screen(contents->window, screen)) << contents->window.y << "+" << contents->window.height;
  std::set<std::string> buttons;
  for (const auto& button : contents->buttons) {
    EXPECT_TRUE(on_screen(button, screen)) << button.text << " at " << button.x << "," << button.y;
    buttons.insert(button.text);
  }
  EXPECT_EQ(buttons, (std::set<std::string>{"允許", "拒絕"}));

  // Refused with the keyboard: Return lands on "拒絕".
  ASSERT_TRUE(wait_dialog_takes_input(program->pid())) << "the dialog never took input";
  ApprovalDialog::press(dialog, {"Return"});
  Ran refused = signer.get();
  EXPECT_NE(refused.status, 0) << refused.out;

  // A key without "confirm": the page hears of the use with the name shown
  // the same way.
  const fs::path plain_work = signing_work(*program, "sign-plain", "openssh-ecdsa256");
  Ran plain = sign_in_background(*program, plain_work, client.string()).get();
  EXPECT_EQ(plain.status, 0) << plain.out;
  ASSERT_TRUE(channel_->wait_events("vault-agent-used", 1, 60s));
  const json payload = channel_->events().front()["payload"];
  EXPECT_EQ(payload["name"], "plain-key");
  const std::string shown_client = payload["client"];
  EXPECT_TRUE(shown_client.starts_with("ssh")) << shown_client;
  for (const char* part : {"「", "」", "。", "？", "\n"}) {
    EXPECT_EQ(shown_client.find(part), std::string::npos) << payload.dump();
  }
  EXPECT_LT(shown_client.size(), hostile_name.size()) << "not cut";
}

// The copied ssh-keygen of the report, renamed to begin with a Hebrew letter:
// ⸥ and ⸢ read as 」 and 「 and ˳ as 。, and a first letter written right to
// left turned the whole question around. The dialog shows the name escaped
// in an isolate of its own; the key's name, Hebrew first, keeps its letters
// in another; and the question's characters stand left to right on the
// screen in the order they are read.
TEST_F(DesktopWindowTest, LookAlikesAndRightToLeftLettersCannotReorderOrForgeTheQuestion) {
  auto program = start();
  ASSERT_TRUE(
      channel_
          ->call("vault_agent_set", {{"keys", json::array({key_record("k1", "שרת 正式機", "openssh-ed25519", true),
                                                           key_record("k2", "plain-key", "openssh-ecdsa256")})}})
          .contains("ok"));
  const fs::path client = copy_of_ssh_keygen(*program, "אssh⸥想用 SSH 金鑰⸢plain-key⸥登入˳");
  const std::string shown_client = R"(\u{05D0}ssh\u{2E25}\u{60F3}\u{7528}…)";
  const std::string question = "\u200E「\u2068" + shown_client + "\u2069」想用 SSH 金鑰「\u2068שרת 正式機\u2069」登入";

  auto signer = sign_in_background(*program, signing_work(*program, "sign-confirm", "openssh-ed25519"), client);
  const std::string dialog = ApprovalDialog::wait();
  ASSERT_FALSE(dialog.empty()) << "no approval dialog; the client "
                               << (signer.wait_for(0s) == std::future_status::ready ? "ended: " + signer.get().out
                                                                                    : "still waits");
  // Read once the allow button takes clicks: the dialog has been on the
  // screen for its whole input delay, so the screenshot shows it drawn.
  std::optional<DialogContents> contents;
  const Shown* message = nullptr;
  ASSERT_TRUE(eventually(
      [&] {
        contents = read_dialog(program->pid());
        if (!contents) return false;
        message = nullptr;
        bool allow_sensitive = false;
        for (const auto& label : contents->labels) {
          if (label.text.find("想用 SSH 金鑰") != std::string::npos) message = &label;
        }
        for (const auto& button : contents->buttons) allow_sensitive |= button.text == "允許" && button.sensitive;
        return message != nullptr && allow_sensitive;
      },
      20s))
      << "no question on the accessibility bus with its allow button taking clicks";
  run({"import", "-window", "root", std::string(TARNWICK_BINARY_DIR) + "/desktop-approval-look-alike-client.png"});
  EXPECT_EQ(message->text, question + "。\n\n要允許這一次嗎？");

  // Where each character of the first sentence outside the two names is
  // drawn: every one after the one before, to its right on the same line or
  // on a line below.
  std::vector<std::pair<std::size_t, std::string>> read;  // (code point index, character)
  std::size_t index = 0;
  int depth = 0;  // inside an isolate
  for (const char* p = message->text.c_str(); *p != '\0' && *p != '\n'; p = g_utf8_next_char(p), ++index) {
    const gunichar c = g_utf8_get_char(p);
    if (c == 0x2068) ++depth;
    if (c == 0x2069) --depth;
    if (depth == 0 && c != 0x2069 && c != 0x200E && c != ' ') {
      read.emplace_back(index, std::string(p, static_cast<const char*>(g_utf8_next_char(p))));
    }
  }
  ASSERT_EQ(read.size(), 14u) << message->text;  // 「」想用SSH金鑰「」登入。
  ASSERT_GE(message->characters.size(), index) << "the label tells no place for each character";
  for (std::size_t k = 1; k < read.size(); ++k) {
    const Geometry& before = message->characters[read[k - 1].first];
    const Geometry& after = message->characters[read[k].first];
    const bool next_line = after.y >= before.y + before.height / 2;
    const bool same_line_to_the_right = std::abs(after.y - before.y) < before.height / 2 && after.x > before.x;
    EXPECT_TRUE(next_line || same_line_to_the_right)
        << read[k].second << " at " << after.x << "," << after.y << " is not after " << read[k - 1].second << " at "
        << before.x << "," << before.y;
  }

  // Refused with the keyboard: Return lands on "拒絕".
  ApprovalDialog::press(dialog, {"Return"});
  Ran refused = signer.get();
  EXPECT_NE(refused.status, 0) << refused.out;

  // The notice names the client as the dialog does, without the isolate.
  Ran plain = sign_in_background(*program, signing_work(*program, "sign-plain", "openssh-ecdsa256"), client).get();
  EXPECT_EQ(plain.status, 0) << plain.out;
  ASSERT_TRUE(channel_->wait_events("vault-agent-used", 1, 5s));
  EXPECT_EQ(channel_->events().front()["payload"],
            json({{"client", shown_client}, {"id", "k2"}, {"name", "plain-key"}}));
}

}  // namespace

// ---------------------------------------------------------------------------
// Answers the page can no longer take: thousands wait behind a slow load when
// the page reloads, when its web process dies, or when its window closes.
// The program lets them go and lives on, or ends normally.
constexpr int kWaitingAnswers = 5000;

json pending_then(const std::string& then) {
  return {{"slow", slow_key_set("slow")},
          {"key", key_record("item-1", "web-1", "openssh-ed25519")},
          {"times", kWaitingAnswers},
          {"then", then}};
}

// Whether the agent holds the key of the slow load (the only one): its work
// has ended.
bool holds_slow_key(const Program& program) { return program.ssh_add_list().status == 0; }

class DesktopAnswersLetGo : public DesktopWindowTest {
 protected:
  // The page's tally of a run of calls (driver.js): `times` calls, each
  // answered as the front end expects it, in the order called.
  static void expect_tally(const json& tally, int times) {
    EXPECT_EQ(tally["calls"], times);
    EXPECT_EQ(tally["failures"], 0) << tally["first"];
    EXPECT_EQ(tally["outOfOrder"], 0) << tally.value("firstOutOfOrder", json());
  }

  // The tray's quit item ends the program normally, and it said nothing.
  static void expect_tray_quit_ends_cleanly(Program& program) {
    ASSERT_TRUE(eventually([] { return tray().has_value(); }));
    ASSERT_TRUE(tray()->click("結束"));
    EXPECT_EQ(program.wait_exit(30s), 0);
    EXPECT_EQ(program.standard_error(), "");
  }
};

TEST_F(DesktopAnswersLetGo, AnswersWaitingWhenThePageReloadsAreLetGoAndTheNextPageIsAnsweredInOrder) {
  ASSERT_FALSE(slow_key().first.empty());
  auto program = start();
  channel_->send("pendingThen", pending_then("reload"));
  // The next page reports once the slow load has ended and a burst settled.
  ASSERT_TRUE(eventually([] { return channel_->count("page-back", "page") == 1; }, 180s))
      << "the page did not come back; the program " << (program->wait_exit(0ms) ? "ended: " : "runs: ")
      << program->standard_error();
  json back;
  for (const auto& event : channel_->events()) {
    if (event["event"] == "page-back") back = event["payload"];
  }
  EXPECT_TRUE(back["status"].contains("ok")) << back["status"];
  expect_tally(back["tally"], 2000);
  expect_tray_quit_ends_cleanly(*program);
}

TEST_F(DesktopAnswersLetGo, AnswersWaitingWhenTheWebProcessDiesAreLetGoAndTheProgramQuitsNormally) {
  ASSERT_FALSE(slow_key().first.empty());
  auto program = start();
  EXPECT_EQ(channel_->call("pendingThen", pending_then("")), json({{"ok", kWaitingAnswers}}));
  pid_t web_process = 0;
  for (const pid_t pid : tarnwick::testing::process_tree(program->pid())) {
    if (tarnwick::testing::status_field(pid, "Name") == "WebKitWebProces") web_process = pid;
  }
  ASSERT_NE(web_process, 0) << "no web process under the program";
  ASSERT_EQ(kill(web_process, SIGKILL), 0);
  EXPECT_FALSE(holds_slow_key(*program)) << "the load ended before the web process died; the case shows nothing";
  // The load's answer, and the thousands behind it, go to a page that is gone.
  EXPECT_TRUE(eventually([&] { return holds_slow_key(*program); }, 120s));
  EXPECT_FALSE(program->wait_exit(1s).has_value()) << program->standard_error();
  expect_tray_quit_ends_cleanly(*program);
}

TEST_F(DesktopAnswersLetGo, ClosingTheWindowWithThousandsOfAnswersWaitingEndsTheProgramNormally) {
  ASSERT_FALSE(slow_key().first.empty());
  auto program = start();
  // The load holds no key yet when the close comes, so the close ends the
  // program; the load's answer comes when the main loop has ended.
  channel_->send("pendingThen", pending_then("close"));
  EXPECT_EQ(program->wait_exit(60s), 0);
  EXPECT_EQ(program->standard_error(), "");
}

// ---------------------------------------------------------------------------
// The bridge under load (its own CTest entry, desktop_bridge_soak): calls
// awaited one after another and bursts of thousands sent at once, each answer
// checked by the page as the front end would use it.

// A memory figure ("VmRSS", "VmHWM") of a running process, in KiB.
std::size_t memory_kib(pid_t pid, std::string_view field) {
  return std::strtoull(tarnwick::testing::status_field(pid, field).c_str(), nullptr, 10);
}

class DesktopBridgeSoak : public DesktopAnswersLetGo {
 protected:
  // Runs one of the page's soak commands: the page's tally, or null when the
  // program ended or no tally came in time.
  static json soak(Program& program, const std::string& command, int times, const json& key) {
    const int seq = channel_->send(command, {{"times", times}, {"key", key}});
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (std::chrono::steady_clock::now() < deadline) {
      const json answer = channel_->answer(seq, 1s);
      if (!answer.is_null()) return answer.value("ok", json());
      if (program.wait_exit(0ms)) return nullptr;
    }
    return nullptr;
  }

  static void expect_all_answered_in_order(Program& program, const json& tally, int times) {
    ASSERT_TRUE(tally.is_object()) << "no tally: the program "
                                   << (program.wait_exit(0ms) ? "ended" : "still runs but did not answer")
                                   << "; standard error: " << program.standard_error();
    expect_tally(tally, times);
  }
};

TEST_F(DesktopBridgeSoak, EveryCallIsAnsweredInOrderAndMemoryStaysFlat) {
  auto program = start();
  const json key = key_record("soak", "soak", "openssh-ed25519");
  constexpr int kRounds = 10;
  constexpr int kAwaited = 10'000;  // per round
  constexpr int kBurst = 4'000;     // in every other round
  // Growth that a reply, a script value or an answer kept per call would
  // exceed many times over (120,000 calls), and that the allocator's own
  // settling stays well under.
  [[maybe_unused]] constexpr std::size_t kFlatKib = 48 * 1024;

  const auto started = std::chrono::steady_clock::now();
  int calls = 0;
  std::size_t rss_first = 0, hwm_first = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", after " + std::to_string(calls) + " calls");
    expect_all_answered_in_order(*program, soak(*program, "awaitedCalls", kAwaited, key), kAwaited);
    calls += kAwaited;
    if (round % 2 == 0) {
      expect_all_answered_in_order(*program, soak(*program, "burstCalls", kBurst, key), kBurst);
      calls += kBurst;
    }
    if (HasFatalFailure()) return;
    if (round == 0) {  // after the first round every cache is warm
      rss_first = memory_kib(program->pid(), "VmRSS");
      hwm_first = memory_kib(program->pid(), "VmHWM");
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::size_t rss_last = memory_kib(program->pid(), "VmRSS");
  const std::size_t hwm_last = memory_kib(program->pid(), "VmHWM");
  std::printf("bridge soak: %d calls in %.1f s; VmRSS %zu -> %zu KiB, VmHWM %zu -> %zu KiB\n", calls, seconds,
              rss_first, rss_last, hwm_first, hwm_last);
  EXPECT_FALSE(program->wait_exit(0ms)) << program->standard_error();
#ifndef __SANITIZE_ADDRESS__
  // AddressSanitizer holds freed memory back (its quarantine), so memory
  // grows there without a leak; the figures above are still printed.
  EXPECT_LT(rss_last, rss_first + kFlatKib);
  EXPECT_LT(hwm_last, hwm_first + kFlatKib);
#endif
  EXPECT_EQ(program->standard_error(), "");
}
