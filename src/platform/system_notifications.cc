/*
 * Turns D-Bus signals from logind and screen savers into posts on two notification centres, whose
 * observers then run on the main context. PostingNotificationCenter keeps name/observer pairs
 * under a mutex; a post copies the matches out and schedules each one with run_on_main_context.
 * DesktopSignalWatcher::start builds a shared Impl that connects to the system and session buses
 * asynchronously and subscribes to signals on each. On the system bus it first asks logind for
 * this session's object path. Every callback goes through guarded, so it does nothing once the
 * Impl is gone, and a GetId round trip on each bus sets the settled flags that ready() reads.
 */
#include "platform/system_notifications.h"

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <utility>

#include "platform/main_context.h"

namespace tarnwick::platform {

// Observers are stored as shared pointers so that post can copy them out of the lock and run them
// later. Duplicate names are kept, and each observer of a name is called.
void PostingNotificationCenter::add_observer(std::string name, Observer observer) {
  std::lock_guard lock(mutex_);
  observers_.emplace_back(std::move(name), std::make_shared<const Observer>(std::move(observer)));
}

void PostingNotificationCenter::post(std::string_view name) {
  // Matches are collected under the lock and scheduled after it is released, so
  // run_on_main_context is never called while mutex_ is held. Names compare exactly: a post of "A"
  // does not reach observers of "a".
  std::vector<std::shared_ptr<const Observer>> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [observed, observer] : observers_) {
      if (observed == name) matching.push_back(observer);
    }
  }
  for (auto& observer : matching) {
    // Each observer is scheduled separately, and the lambda holds its own shared pointer, so the
    // observer stays alive until the main context runs it.
    run_on_main_context([observer = std::move(observer)] { (*observer)(); });
  }
}

namespace {

constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kLogin1Path = "/org/freedesktop/login1";
constexpr const char* kLogin1Manager = "org.freedesktop.login1.Manager";
constexpr const char* kLogin1Session = "org.freedesktop.login1.Session";
// Both screen-saver names are watched on the session bus, each used as both sender and interface.
constexpr const char* kScreenSavers[] = {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"};

using SignalHandler = std::function<void(GVariant* parameters)>;
using ReplyHandler = std::function<void(GVariant* reply)>;         // nullptr on error
using ConnectHandler = std::function<void(GDBusConnection* bus)>;  // nullptr on error

// Trampoline for g_dbus_connection_signal_subscribe. data is the heap SignalHandler allocated in
// subscribe, and delete_signal_handler frees it when the subscription ends. Exceptions are
// swallowed so that none crosses GLib's C frames.
void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
  try {
    (*static_cast<SignalHandler*>(data))(parameters);
  } catch (...) {
  }
}

void delete_signal_handler(gpointer data) { delete static_cast<SignalHandler*>(data); }

// Takes ownership of the ReplyHandler allocated in call, so it is freed after its single reply.
// The GError is dropped: a failed or cancelled call hands nullptr to the handler.
void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ReplyHandler> handler(static_cast<ReplyHandler*>(data));
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  try {
    (*handler)(reply);
  } catch (...) {
  }
  // The reply is a new reference from call_finish and is released right after the handler runs.
  if (reply != nullptr) g_variant_unref(reply);
}

// Shared completion for both ways of connecting. finish returns a new connection reference, or
// nullptr on error, and that reference is released after the handler. A handler that keeps the bus
// must therefore take its own reference, as subscribe and watch_system do.
void on_connected(GObject*, GAsyncResult* result, gpointer data, GDBusConnection* (*finish)(GAsyncResult*, GError**)) {
  std::unique_ptr<ConnectHandler> handler(static_cast<ConnectHandler*>(data));
  GDBusConnection* bus = finish(result, nullptr);
  try {
    (*handler)(bus);
  } catch (...) {
  }
  if (bus != nullptr) g_object_unref(bus);
}

void on_bus_get(GObject* source, GAsyncResult* result, gpointer data) {
  on_connected(source, result, data, g_bus_get_finish);
}

void on_address_connected(GObject* source, GAsyncResult* result, gpointer data) {
  on_connected(source, result, data, g_dbus_connection_new_for_address_finish);
}

// The flag of a "(b)" signal; nothing for any other shape.
std::optional<bool> flag_of(GVariant* parameters) {
  // A null or wrongly typed parameter gives nullopt, so a malformed signal is not read as false.
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return std::nullopt;
  gboolean value = FALSE;
  g_variant_get(parameters, "(b)", &value);
  return value != FALSE;
}

// Only a well-formed "(b)" carrying true counts; for example, PrepareForSleep(false) posts
// nothing.
bool is_true_flag(GVariant* parameters) { return flag_of(parameters).value_or(false); }

}  // namespace

// Owned through a shared_ptr so that guarded callbacks can hold weak references to it. Its fields
// are written by D-Bus callbacks with no lock, so they rely on those callbacks running on the main
// context of start's caller.
struct DesktopSignalWatcher::Impl : std::enable_shared_from_this<Impl> {
  std::shared_ptr<PostingNotificationCenter> distributed;
  std::shared_ptr<PostingNotificationCenter> workspace;
  BusAddresses addresses;
  GCancellable* cancellable = g_cancellable_new();
  // Each entry holds its own reference to the connection. This keeps the bus alive after
  // on_connected's unref, until the destructor unsubscribes.
  std::vector<std::pair<GDBusConnection*, guint>> subscriptions;  // connections referenced
  std::chrono::milliseconds same_lock_window{};
  // Set when the bus's GetId round trip answers, or at once when connecting fails; ready() needs
  // both flags.
  bool system_settled = false;
  bool session_settled = false;
  // When the lock last posted began; cleared by an unlock.
  std::optional<std::chrono::steady_clock::time_point> lock_began;

  // Cancelling first makes pending connects and calls complete with errors, and their guarded
  // handlers then find the Impl gone. Unsubscribing frees each SignalHandler through
  // delete_signal_handler and drops the reference taken in subscribe.
  ~Impl() {
    g_cancellable_cancel(cancellable);
    for (auto& [bus, id] : subscriptions) {
      g_dbus_connection_signal_unsubscribe(bus, id);
      g_object_unref(bus);
    }
    g_object_unref(cancellable);
  }

  // Wraps a callback so that it does nothing once the watcher is gone.
  template <class Fn>
  auto guarded(Fn fn) {
    // The lambda keeps only a weak reference. Once the Impl is destroyed, lock fails and fn is
    // skipped, which is how destroying the watcher stops its posts. value is whatever pointer the
    // trampoline passes: a GVariant or a GDBusConnection.
    return [weak = weak_from_this(), fn = std::move(fn)](auto* value) {
      if (auto self = weak.lock()) fn(*self, value);
    };
  }

  void connect(GBusType type, const std::string& address, ConnectHandler handler) {
    auto* data = new ConnectHandler(std::move(handler));
    // An empty address takes the standard bus of that type through g_bus_get. Otherwise a new
    // connection to the given address is opened as a message-bus client, which is how the tests
    // reach their private daemons.
    if (address.empty()) {
      g_bus_get(type, cancellable, on_bus_get, data);
    } else {
      g_dbus_connection_new_for_address(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, cancellable, on_address_connected, data);
    }
  }

  void subscribe(GDBusConnection* bus, const char* sender, const char* interface, const char* member, const char* path,
                 SignalHandler handler) {
    // Giving a sender makes the subscription match only signals from the current owner of that
    // name, so another connection sending the same signal posts nothing. A null path matches any
    // object path.
    guint id =
        g_dbus_connection_signal_subscribe(bus, sender, interface, member, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                           on_signal, new SignalHandler(std::move(handler)), delete_signal_handler);
    subscriptions.emplace_back(G_DBUS_CONNECTION(g_object_ref(bus)), id);
  }

  void call(GDBusConnection* bus, const char* destination, const char* path, const char* interface, const char* method,
            GVariant* parameters, const char* reply_type, ReplyHandler handler) {
    // The reply_type makes GDBus reject a reply of any other shape, so a non-null reply can be
    // read with that format. Cancelling cancellable ends the call when the Impl is destroyed.
    g_dbus_connection_call(bus, destination, path, interface, method, parameters, G_VARIANT_TYPE(reply_type),
                           G_DBUS_CALL_FLAGS_NONE, -1, cancellable, on_reply, new ReplyHandler(std::move(handler)));
  }

  // A round trip to the bus daemon: once it answers, every match rule sent
  // before it on this connection is in force.
  void settle(GDBusConnection* bus, bool Impl::*flag) {
    // The reply is ignored. An error also sets the flag, because the guarded handler runs with
    // nullptr all the same.
    call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr, "(s)",
         guarded([flag](Impl& self, GVariant*) { self.*flag = true; }));
  }

  // Both connects start together and complete independently. A bus that cannot be reached is
  // marked settled at once, so ready() does not wait on it, and its notifications never come.
  void start() {
    connect(G_BUS_TYPE_SYSTEM, addresses.system, guarded([](Impl& self, GDBusConnection* bus) {
              if (bus == nullptr) {
                self.system_settled = true;
                return;
              }
              self.watch_system(bus);
            }));
    connect(G_BUS_TYPE_SESSION, addresses.session, guarded([](Impl& self, GDBusConnection* bus) {
              if (bus == nullptr) {
                self.session_settled = true;
                return;
              }
              self.watch_session(bus);
            }));
  }

  void watch_system(GDBusConnection* bus) {
    // Connections from g_bus_get exit the process when closed unless this is turned off.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    subscribe(bus, kLogin1, kLogin1Manager, "PrepareForSleep", kLogin1Path,
              guarded([](Impl& self, GVariant* parameters) {
                if (is_true_flag(parameters)) self.workspace->post(kWillSleepNotification);
              }));
    // The Lock signal goes to this session's own object, whose path logind
    // tells us; "/session/self" would not match the signal's path.
    GDBusConnection* held = G_DBUS_CONNECTION(g_object_ref(bus));
    // held is needed because the connection passed in is released when watch_system returns, but
    // the GetSession reply comes later. GetSession("auto") names the caller's session. If that
    // fails, GetSessionByPID is tried. In either path settle runs only after the Lock/Unlock
    // subscriptions are sent, so ready() implies they are in force.
    call(bus, kLogin1, kLogin1Path, kLogin1Manager, "GetSession", g_variant_new("(s)", "auto"), "(o)",
         guarded([held](Impl& self, GVariant* reply) {
           if (reply != nullptr) {
             self.watch_session_lock(held, reply);
             self.settle(held, &Impl::system_settled);
             g_object_unref(held);
             return;
           }
           // Runs settle whether or not this call answers, so a bus without logind still becomes
           // settled.
           self.call(held, kLogin1, kLogin1Path, kLogin1Manager, "GetSessionByPID",
                     g_variant_new("(u)", static_cast<guint32>(getpid())), "(o)",
                     self.guarded([held](Impl& self, GVariant* reply) {
                       if (reply != nullptr) self.watch_session_lock(held, reply);
                       self.settle(held, &Impl::system_settled);
                     }));
           // The nested call keeps the connection alive until it answers.
           g_object_unref(held);
         }));
  }

  // One lock of the screen may come as several signals (GNOME sends both
  // logind's Lock and the screen saver's ActiveChanged(true)): a lock signal
  // within the window of the lock last posted, with no unlock signal since,
  // is that same lock and posts nothing.
  void screen_locked() {
    const auto now = std::chrono::steady_clock::now();
    // With the 2000 ms window: a Lock at t=0 posts and sets lock_began, an ActiveChanged(true) at
    // t=50 is dropped, and one at t=2500 posts and starts a new window.
    if (lock_began && now - *lock_began <= same_lock_window) return;
    lock_began = now;
    distributed->post(kScreenIsLockedNotification);
  }

  // logind's Unlock of this session, or ActiveChanged(false) of a screen
  // saver: the next lock signal is a new lock.
  void screen_unlocked() { lock_began.reset(); }

  void watch_session_lock(GDBusConnection* bus, GVariant* reply) {
    const char* path = nullptr;
    // call already checked the reply against "(o)". "&o" borrows the path from the reply, which
    // stays alive until on_reply releases it after this returns.
    g_variant_get(reply, "(&o)", &path);
    subscribe(bus, kLogin1, kLogin1Session, "Lock", path, guarded([](Impl& self, GVariant*) { self.screen_locked(); }));
    subscribe(bus, kLogin1, kLogin1Session, "Unlock", path,
              guarded([](Impl& self, GVariant*) { self.screen_unlocked(); }));
  }

  void watch_session(GDBusConnection* bus) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    for (const char* name : kScreenSavers) {
      // No path filter is given, so ActiveChanged from any object of either name counts.
      subscribe(bus, name, name, "ActiveChanged", nullptr, guarded([](Impl& self, GVariant* parameters) {
                  const auto active = flag_of(parameters);
                  // A malformed signal neither locks nor unlocks.
                  if (!active) return;
                  if (*active) {
                    self.screen_locked();
                  } else {
                    self.screen_unlocked();
                  }
                }));
    }
    // Sent after both subscriptions on this connection, so session_settled implies they are in
    // force.
    settle(bus, &Impl::session_settled);
  }
};

std::shared_ptr<DesktopSignalWatcher> DesktopSignalWatcher::start(
    std::shared_ptr<PostingNotificationCenter> distributed, std::shared_ptr<PostingNotificationCenter> workspace,
    BusAddresses addresses, std::chrono::milliseconds same_lock_window) {
  // Fields are set before start(), because the callbacks read them. The Impl must already be owned
  // by a shared_ptr when start runs, since guarded calls weak_from_this.
  auto impl = std::make_shared<Impl>();
  impl->same_lock_window = same_lock_window;
  impl->distributed = std::move(distributed);
  impl->workspace = std::move(workspace);
  impl->addresses = std::move(addresses);
  impl->start();
  return std::shared_ptr<DesktopSignalWatcher>(new DesktopSignalWatcher(std::move(impl)));
}

DesktopSignalWatcher::DesktopSignalWatcher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

DesktopSignalWatcher::~DesktopSignalWatcher() = default;

// Reads plain flags written by the callbacks, so it belongs on the main thread that runs them.
bool DesktopSignalWatcher::ready() const { return impl_->system_settled && impl_->session_settled; }

namespace {

struct ProcessCentres {
  std::shared_ptr<PostingNotificationCenter> distributed = std::make_shared<PostingNotificationCenter>();
  std::shared_ptr<PostingNotificationCenter> workspace = std::make_shared<PostingNotificationCenter>();
  std::shared_ptr<DesktopSignalWatcher> watcher;

  // The watcher is started in the constructor, so the first call to either accessor starts it on
  // the standard buses.
  ProcessCentres() { watcher = DesktopSignalWatcher::start(distributed, workspace); }
};

// The function-local static is built once, on the first call, and never deleted, so no destructor
// runs at exit.
ProcessCentres& process_centres() {
  // Lives for the whole process: its observers are never removed.
  static ProcessCentres* centres = new ProcessCentres();
  return *centres;
}

}  // namespace

// Callers get only the base interface, so only the watcher can post to the process centres.
NotificationCenter& distributed_notification_center() { return *process_centres().distributed; }

NotificationCenter& workspace_notification_center() { return *process_centres().workspace; }

}  // namespace tarnwick::platform
