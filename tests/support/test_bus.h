#pragma once
// Test support: private bus daemons and stand-ins for the system services the
// program listens to (logind, screen savers). Header-only so that nothing of
// it reaches the program.

#include <gio/gio.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"

namespace tarnwick::platform::testing {

inline constexpr const char* kTestSessionPath = "/org/freedesktop/login1/session/_32";

// A helper service of the tests that says it is up in its first line of
// output, and is ended (SIGTERM) when the object goes.
class ServiceProcess {
 public:
  ServiceProcess(const std::vector<std::string>& argv, tarnwick::testing::ChildOptions options)
      : child_(argv, std::move(options)), first_line_(child_.read_line().value_or("")) {}
  ~ServiceProcess() {
    child_.signal(SIGTERM);
    child_.wait(std::chrono::seconds(10));  // killed when it does not end by then
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  const std::string& first_line() const { return first_line_; }
  // The next line after the first, or nothing at its end or after `limit`.
  std::optional<std::string> next_line(std::chrono::milliseconds limit) { return child_.read_line(limit); }

 private:
  tarnwick::testing::ChildProcess child_;
  std::string first_line_;
};

// A private dbus-daemon, ended when the object goes. address() is empty when
// it could not start.
class BusDaemon {
 public:
  BusDaemon()
      : daemon_({"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                {.in = tarnwick::testing::Stream::kNull, .err = tarnwick::testing::Stream::kNull}) {}

  const std::string& address() const { return daemon_.first_line(); }

 private:
  ServiceProcess daemon_;
};

// A new connection to the bus at `address`; null on failure.
inline GDBusConnection* connect_to(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// True when the connection became the primary owner of `name`.
inline bool own_name(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == 1;
}

// Sends a signal from `bus` and waits until it has left the connection.
inline void emit_signal(GDBusConnection* bus, const char* path, const char* interface, const char* member,
                        GVariant* parameters) {
  g_dbus_connection_emit_signal(bus, nullptr, path, interface, member, parameters, nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

// Stands in for logind: owns its name and answers the session lookups with
// kTestSessionPath. With `by_pid_only`, GetSession("auto") fails as it does
// outside a session. Its method calls are served from the thread-default
// main context of the constructing thread.
class FakeLogind {
 public:
  FakeLogind(const std::string& address, bool by_pid_only) : by_pid_only_(by_pid_only) {
    bus_ = connect_to(address);
    if (bus_ == nullptr) return;
    node_ = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.login1.Manager'>"
        "<method name='GetSession'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
        "<method name='GetSessionByPID'><arg type='u' direction='in'/><arg type='o' direction='out'/></method>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeLogind*>(data);
          if (std::string(method) == "GetSession" && self->by_pid_only_) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.login1.NoSessionForPID",
                                                       "not in a session");
            return;
          }
          if (std::string(method) == "GetSessionByPID") ++self->by_pid_calls_;
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kTestSessionPath));
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/login1", node_->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    owned_ = own_name(bus_, "org.freedesktop.login1");
  }
  ~FakeLogind() {
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
  }
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  bool owned() const { return owned_; }
  int by_pid_calls() const { return by_pid_calls_; }
  GDBusConnection* bus() const { return bus_; }

  void prepare_for_sleep(bool start) {
    emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                g_variant_new("(b)", start ? TRUE : FALSE));
  }
  void lock_session(const char* path = kTestSessionPath) {
    emit_signal(bus_, path, "org.freedesktop.login1.Session", "Lock", nullptr);
  }
  void unlock_session(const char* path = kTestSessionPath) {
    emit_signal(bus_, path, "org.freedesktop.login1.Session", "Unlock", nullptr);
  }

 private:
  bool by_pid_only_;
  bool owned_ = false;
  int by_pid_calls_ = 0;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
};

#ifdef TARNWICK_SOURCE_DIR
// The stand-in StatusNotifierWatcher of tests/support/status-notifier-watcher.py
// on the bus at `address`, as a desktop panel runs it; it ends with the
// object. ready() is false when it could not start or take its name.
class StandInTrayWatcher {
 public:
  // Debian's own interpreter, the one python3-dbus is installed for.
  explicit StandInTrayWatcher(const std::string& address)
      : watcher_({"/usr/bin/python3", TARNWICK_SOURCE_DIR "/tests/support/status-notifier-watcher.py"},
                 {.env = {"DBUS_SESSION_BUS_ADDRESS=" + address},
                  .in = tarnwick::testing::Stream::kNull,
                  .err = tarnwick::testing::Stream::kInherit}) {}

  bool ready() const { return watcher_.first_line() == "ready"; }

  // Waits until the watcher has answered `reader` (a unique bus name) that a
  // host is registered (`registered`) or not; the answer has then reached the
  // bus. Earlier answers, of other readers or values, are passed over.
  bool answered_host_state(const std::string& reader, bool registered, std::chrono::milliseconds limit) {
    const std::string wanted = "host-state " + reader + (registered ? " true" : " false");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const auto line = watcher_.next_line(left);
      if (!line) return false;
      if (*line == wanted) return true;
    }
  }

 private:
  ServiceProcess watcher_;
};
#endif

// Registers a StatusNotifier host (a panel that shows tray icons) with the
// watcher on `bus`; it stays registered until that connection closes.
inline bool register_tray_host(GDBusConnection* bus) {
  // Named by the connection, as two hosts of one process would be apart.
  const char* service = g_dbus_connection_get_unique_name(bus);
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                                "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierHost",
                                                g_variant_new("(s)", service), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                nullptr, nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace tarnwick::platform::testing
