// The screen-lock and will-sleep notifications, fed from signals sent on
// private bus daemons that stand in for the system and session buses.

#include "platform/system_notifications.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

namespace tarnwick::platform {
namespace {

using std::chrono::steady_clock;

// Iterates the default main context until `done` holds or the time is up.
template <class Pred>
bool spin_until(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto deadline = steady_clock::now() + limit;
  while (!done()) {
    if (steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void spin_for(std::chrono::milliseconds span) {
  spin_until([] { return false; }, span);
}

// A private dbus-daemon, ended when the object goes.
class BusDaemon {
 public:
  BusDaemon() {
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    gint out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                                  nullptr, &pid_, nullptr, &out, nullptr, &error)) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') address_ += c;
    close(out);
  }
  ~BusDaemon() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  GPid pid_ = 0;
  std::string address_;
};

GDBusConnection* connect_to(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  return bus;
}

void own_name(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  ASSERT_EQ(result, 1u) << name;  // primary owner
}

constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_32";

constexpr const char* kLogindXml =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='GetSession'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='GetSessionByPID'><arg type='u' direction='in'/><arg type='o' direction='out'/></method>"
    "</interface></node>";

// Stands in for logind: owns its name and answers the session lookups. With
// `by_pid_only`, GetSession("auto") fails as it does outside a session.
struct FakeLogind {
  bool by_pid_only = false;
  int by_pid_calls = 0;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;

  FakeLogind(const std::string& address, bool by_pid_only_) : by_pid_only(by_pid_only_) {
    bus = connect_to(address);
    node = g_dbus_node_info_new_for_xml(kLogindXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeLogind*>(data);
          if (std::string(method) == "GetSession" && self->by_pid_only) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.login1.NoSessionForPID",
                                                       "not in a session");
            return;
          }
          if (std::string(method) == "GetSessionByPID") ++self->by_pid_calls;
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath));
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/login1", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    own_name(bus, "org.freedesktop.login1");
  }
  ~FakeLogind() {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_dbus_node_info_unref(node);
  }
  void emit(const char* path, const char* interface, const char* member, GVariant* parameters) {
    g_dbus_connection_emit_signal(bus, nullptr, path, interface, member, parameters, nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
};

class SystemNotificationsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    system_bus_ = new BusDaemon();
    session_bus_ = new BusDaemon();
  }
  static void TearDownTestSuite() {
    delete system_bus_;
    delete session_bus_;
  }

  void SetUp() override {
    distributed_->add_observer(std::string(kScreenIsLockedNotification), [this] { ++screen_locks_; });
    workspace_->add_observer(std::string(kWillSleepNotification), [this] { ++sleeps_; });
  }

  std::shared_ptr<DesktopSignalWatcher> start_watcher() {
    auto watcher = DesktopSignalWatcher::start(distributed_, workspace_,
                                               {system_bus_->address(), session_bus_->address()});
    EXPECT_TRUE(spin_until([&] { return watcher->ready(); }));
    return watcher;
  }

  static BusDaemon* system_bus_;
  static BusDaemon* session_bus_;
  std::shared_ptr<PostingNotificationCenter> distributed_ = std::make_shared<PostingNotificationCenter>();
  std::shared_ptr<PostingNotificationCenter> workspace_ = std::make_shared<PostingNotificationCenter>();
  int screen_locks_ = 0;
  int sleeps_ = 0;
};

BusDaemon* SystemNotificationsTest::system_bus_ = nullptr;
BusDaemon* SystemNotificationsTest::session_bus_ = nullptr;

TEST_F(SystemNotificationsTest, PrepareForSleepTruePostsWillSleepAndFalseDoesNothing) {
  FakeLogind logind(system_bus_->address(), false);
  auto watcher = start_watcher();

  // The false one goes first on the same connection, so it has been seen by
  // the time the true one arrives.
  logind.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
              g_variant_new("(b)", FALSE));
  logind.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
              g_variant_new("(b)", TRUE));
  ASSERT_TRUE(spin_until([&] { return sleeps_ == 1; }));
  spin_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sleeps_, 1);
  EXPECT_EQ(screen_locks_, 0);
}

TEST_F(SystemNotificationsTest, LogindLockOfThisSessionPostsScreenLocked) {
  FakeLogind logind(system_bus_->address(), false);
  auto watcher = start_watcher();

  // Another session's lock is not ours.
  logind.emit("/org/freedesktop/login1/session/_99", "org.freedesktop.login1.Session", "Lock", nullptr);
  logind.emit(kSessionPath, "org.freedesktop.login1.Session", "Lock", nullptr);
  ASSERT_TRUE(spin_until([&] { return screen_locks_ == 1; }));
  spin_for(std::chrono::milliseconds(100));
  EXPECT_EQ(screen_locks_, 1);
  EXPECT_EQ(sleeps_, 0);
}

TEST_F(SystemNotificationsTest, FallsBackToSessionByPidOutsideAnAutoSession) {
  FakeLogind logind(system_bus_->address(), true);
  auto watcher = start_watcher();
  EXPECT_EQ(logind.by_pid_calls, 1);

  logind.emit(kSessionPath, "org.freedesktop.login1.Session", "Lock", nullptr);
  EXPECT_TRUE(spin_until([&] { return screen_locks_ == 1; }));
}

TEST_F(SystemNotificationsTest, SignalsFromAConnectionThatDoesNotOwnTheNameAreIgnored) {
  FakeLogind logind(system_bus_->address(), false);
  auto watcher = start_watcher();

  GDBusConnection* impostor = connect_to(system_bus_->address());
  g_dbus_connection_emit_signal(impostor, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                "PrepareForSleep", g_variant_new("(b)", TRUE), nullptr);
  g_dbus_connection_flush_sync(impostor, nullptr, nullptr);
  spin_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sleeps_, 0);
  g_object_unref(impostor);
}

TEST_F(SystemNotificationsTest, ScreenSaverActiveChangedTruePostsScreenLocked) {
  for (const char* name : {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"}) {
    SCOPED_TRACE(name);
    screen_locks_ = 0;
    GDBusConnection* saver = connect_to(session_bus_->address());
    own_name(saver, name);
    auto watcher = start_watcher();

    for (gboolean active : {gboolean{FALSE}, gboolean{TRUE}}) {
      g_dbus_connection_emit_signal(saver, nullptr, "/ScreenSaver", name, "ActiveChanged",
                                    g_variant_new("(b)", active), nullptr);
    }
    g_dbus_connection_flush_sync(saver, nullptr, nullptr);
    ASSERT_TRUE(spin_until([&] { return screen_locks_ == 1; }));
    spin_for(std::chrono::milliseconds(100));
    EXPECT_EQ(screen_locks_, 1);
    EXPECT_EQ(sleeps_, 0);
    g_dbus_connection_close_sync(saver, nullptr, nullptr);
    g_object_unref(saver);
  }
}

TEST_F(SystemNotificationsTest, MissingBusesAreNoFailure) {
  auto watcher = DesktopSignalWatcher::start(distributed_, workspace_,
                                             {"unix:path=/nonexistent/system", "unix:path=/nonexistent/session"});
  EXPECT_TRUE(spin_until([&] { return watcher->ready(); }));
}

TEST_F(SystemNotificationsTest, BusWithoutLogindStillWatchesTheScreenSaver) {
  auto watcher = start_watcher();  // nobody owns org.freedesktop.login1
  GDBusConnection* saver = connect_to(session_bus_->address());
  own_name(saver, "org.freedesktop.ScreenSaver");
  g_dbus_connection_emit_signal(saver, nullptr, "/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged",
                                g_variant_new("(b)", TRUE), nullptr);
  g_dbus_connection_flush_sync(saver, nullptr, nullptr);
  EXPECT_TRUE(spin_until([&] { return screen_locks_ == 1; }));
  g_dbus_connection_close_sync(saver, nullptr, nullptr);
  g_object_unref(saver);
}

TEST_F(SystemNotificationsTest, DestroyedWatcherPostsNothing) {
  FakeLogind logind(system_bus_->address(), false);
  auto watcher = start_watcher();
  watcher.reset();
  logind.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
              g_variant_new("(b)", TRUE));
  spin_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sleeps_, 0);
}

TEST(PostingNotificationCenterTest, PostsReachOnlyObserversOfTheNameOnTheMainThread) {
  PostingNotificationCenter centre;
  std::vector<std::string> seen;
  std::thread::id observer_thread;
  centre.add_observer("a", [&] {
    seen.push_back("a1");
    observer_thread = std::this_thread::get_id();
  });
  centre.add_observer("b", [&] { seen.push_back("b"); });
  centre.add_observer("a", [&] { seen.push_back("a2"); });

  std::thread poster([&] { centre.post("a"); });
  poster.join();
  EXPECT_TRUE(seen.empty());  // nothing runs until the main context does
  ASSERT_TRUE(spin_until([&] { return seen.size() == 2; }));
  spin_for(std::chrono::milliseconds(20));
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(observer_thread, std::this_thread::get_id());

  centre.post("A");  // names are compared exactly
  spin_for(std::chrono::milliseconds(20));
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace tarnwick::platform
