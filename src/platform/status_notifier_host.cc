/*
 * Tracks whether a tray host is registered with the session's StatusNotifierWatcher through a
 * chain of asynchronous GLib D-Bus steps on the main thread. It connects to the bus, subscribes to
 * the watcher's signals and watches its name, then reads the host property whenever the watcher
 * appears or signals. Impl lives in a shared_ptr, and each callback gets a heap-allocated
 * weak_ptr, so destroying the watch cancels calls in flight and late answers find nothing to
 * update. A generation counter drops property answers overtaken by a newer read or by the watcher
 * vanishing.
 */
#include "platform/status_notifier_host.h"

#include <gio/gio.h>

#include <cstdint>
#include <string_view>
#include <utility>

namespace tarnwick::platform {
namespace {

constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kHostProperty = "IsStatusNotifierHostRegistered";

}  // namespace

// Lives on the main thread. Callbacks hold a weak reference, so a watch that
// is gone ignores answers still under way.
struct StatusNotifierHostWatch::Impl : std::enable_shared_from_this<Impl> {
  std::string address;
  // Shared by every asynchronous call; the destructor cancels it, so connects and reads still in
  // flight end as cancelled.
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  guint signal_subscription = 0;
  guint name_watch = 0;
  // Each read of the property, and the watcher's leaving, starts a new
  // generation; an answer of an older one is stale.
  std::uint64_t generation = 0;
  bool registered = false;
  bool settled = false;

  ~Impl() {
    g_cancellable_cancel(cancellable);
    if (name_watch != 0) g_bus_unwatch_name(name_watch);
    if (bus != nullptr) {
      if (signal_subscription != 0) g_dbus_connection_signal_unsubscribe(bus, signal_subscription);
      g_object_unref(bus);
    }
    g_object_unref(cancellable);
  }

  // user data for GLib callbacks: the watch, if it still exists.
  using Weak = std::weak_ptr<Impl>;
  // Each call allocates a new pointer that is freed once: connected() takes it into a unique_ptr,
  // and the subscription and name watch free it through free_weak.
  Weak* weak() { return new Weak(weak_from_this()); }
  static void free_weak(gpointer data) { delete static_cast<Weak*>(data); }
  static std::shared_ptr<Impl> lock(gpointer data) { return static_cast<Weak*>(data)->lock(); }

  void start() {
    if (address.empty()) {
      g_bus_get(
          G_BUS_TYPE_SESSION, cancellable,
          [](GObject*, GAsyncResult* result, gpointer data) { connected(g_bus_get_finish(result, nullptr), data); },
          weak());
      return;
    }
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
          connected(g_dbus_connection_new_for_address_finish(result, nullptr), data);
        },
        weak());
  }

  // Takes the connection (null on failure) and the user data.
  static void connected(GDBusConnection* bus, gpointer data) {
    std::unique_ptr<Weak> weak(static_cast<Weak*>(data));
    auto self = weak->lock();
    // The watch was destroyed while connecting, so the new connection has no user and is released.
    if (!self) {
      if (bus != nullptr) g_object_unref(bus);
      return;
    }
    // No bus means no host: registered stays false and the watch counts as settled.
    if (bus == nullptr) {
      self->settled = true;
      return;
    }
    // No read here: the name watch calls on_watcher_appeared when the watcher owns the name, which
    // starts the first read, and otherwise on_watcher_vanished, which settles as no host.
    self->watch(bus);
  }

  void watch(GDBusConnection* connection) {
    bus = connection;
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    // A signal filtered by the well-known name comes only from its owner.
    signal_subscription =
        g_dbus_connection_signal_subscribe(bus, kStatusNotifierWatcher, kStatusNotifierWatcher, nullptr, kWatcherPath,
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, weak(), free_weak);
    name_watch = g_bus_watch_name_on_connection(bus, kStatusNotifierWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                on_watcher_appeared, on_watcher_vanished, weak(), free_weak);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant*,
                        gpointer data) {
    const std::string_view name = member;
    if (name != "StatusNotifierHostRegistered" && name != "StatusNotifierHostUnregistered") return;
    // Unregistered says that one host left, not that none is left: ask.
    if (auto self = lock(data)) self->read_property();
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    if (auto self = lock(data)) self->read_property();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto self = lock(data);
    if (!self) return;
    // Bumping the generation makes any read under way stale, so a late answer cannot bring back a
    // host after the watcher left.
    ++self->generation;
    self->registered = false;
    self->settled = true;
  }

  struct Read {
    Weak watch;
    std::uint64_t generation;
  };

  void read_property() {
    // NO_AUTO_START keeps the call from starting a watcher; the pre-increment opens a new
    // generation and tags this read with it. With reads 1 and 2 under way, an answer for 1
    // arriving after 2 began is dropped.
    g_dbus_connection_call(bus, kStatusNotifierWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kStatusNotifierWatcher, kHostProperty), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable, on_property,
                           new Read{weak_from_this(), ++generation});
  }

  static void on_property(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Read> read(static_cast<Read*>(data));
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    auto self = read->watch.lock();
    // Answers for a watch that is gone, or for an older generation, change nothing, but the reply
    // is still released below.
    if (self && read->generation == self->generation) {
      bool registered = false;
      if (reply != nullptr) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        // A failed call, or a value that is not a boolean, counts as no host.
        registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
      }
      self->registered = registered;
      self->settled = true;
    }
    if (reply != nullptr) g_variant_unref(reply);
  }
};

std::shared_ptr<StatusNotifierHostWatch> StatusNotifierHostWatch::start(std::string session_address) {
  auto impl = std::make_shared<Impl>();
  impl->address = std::move(session_address);
  impl->start();
  return std::shared_ptr<StatusNotifierHostWatch>(new StatusNotifierHostWatch(std::move(impl)));
}

StatusNotifierHostWatch::StatusNotifierHostWatch(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

StatusNotifierHostWatch::~StatusNotifierHostWatch() = default;

// Reads false until the first answer arrives; settled() tells that apart from a real no.
bool StatusNotifierHostWatch::host_registered() const { return impl_->registered; }

bool StatusNotifierHostWatch::settled() const { return impl_->settled; }

const StatusNotifierHostWatch& status_notifier_host_watch() {
  // Lives for the whole process, like the tray it speaks for.
  static const auto* watch = new std::shared_ptr<StatusNotifierHostWatch>(StatusNotifierHostWatch::start());
  return **watch;
}

}  // namespace tarnwick::platform
