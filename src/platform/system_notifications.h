#pragma once
// Stand-ins for the two system notification centres the program listens to:
// the distributed centre, which posts "com.apple.screenIsLocked" when the
// screen locks, and the workspace centre, which posts
// "NSWorkspaceWillSleepNotification" before the machine sleeps.
//
// On Linux both are fed from D-Bus: logind's PrepareForSleep(true) on the
// system bus is the will-sleep notification; logind's Lock for this session,
// or ActiveChanged(true) of a screen saver on the session bus, is the screen
// lock, posted once per lock even when it comes through both (as on GNOME).
// A missing bus is no failure: the notification simply never comes.
//
// Thread-safety: safe for concurrent use; observers run on the main thread.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

inline constexpr std::string_view kScreenIsLockedNotification = "com.apple.screenIsLocked";
inline constexpr std::string_view kWillSleepNotification = "NSWorkspaceWillSleepNotification";

class NotificationCenter {
 public:
  using Observer = std::function<void()>;
  virtual ~NotificationCenter() = default;

  // Calls `observer` on the main thread (the thread of the default GLib main
  // context) for every later post of `name`, from any sender. Observers are
  // never removed. Thread-safe.
  virtual void add_observer(std::string name, Observer observer) = 0;
};

// A centre that posts on demand: the Linux backends post through it, and
// tests use it as the double. Thread-safe.
class PostingNotificationCenter final : public NotificationCenter {
 public:
  void add_observer(std::string name, Observer observer) override;

  // Hands every observer of `name` to the main thread, in registration order.
  void post(std::string_view name);

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<const Observer>>> observers_;
};

// Where the Linux watcher connects. An empty address means the standard bus
// (DBUS_SYSTEM_BUS_ADDRESS / DBUS_SESSION_BUS_ADDRESS and their defaults).
struct BusAddresses {
  std::string system;
  std::string session;
};

// Lock signals this close to the lock last posted, with no unlock signal
// between, belong to that lock.
inline constexpr std::chrono::milliseconds kSameScreenLockWindow{2000};

// Turns logind and screen-saver signals into posts on the two centres. Every
// bus step is asynchronous: start() returns at once, without a D-Bus round
// trip. Destroying the watcher stops its posts.
//
// One screen lock, one post: a lock signal (logind's Lock of this session, or
// ActiveChanged(true)) within `same_lock_window` of the lock last posted posts
// nothing unless an unlock signal (logind's Unlock of this session, or
// ActiveChanged(false)) came between. The window is counted from the lock's
// first signal, so repeated signals cannot stretch one lock.
class DesktopSignalWatcher {
 public:
  // REQUIRES: called on the main thread, so that the D-Bus callbacks run there.
  static std::shared_ptr<DesktopSignalWatcher> start(
      std::shared_ptr<PostingNotificationCenter> distributed, std::shared_ptr<PostingNotificationCenter> workspace,
      BusAddresses addresses = {}, std::chrono::milliseconds same_lock_window = kSameScreenLockWindow);
  ~DesktopSignalWatcher();

  // True once both buses have been tried and every subscription that could be
  // made is known to the bus daemon. For tests.
  bool ready() const;

  struct Impl;

 private:
  explicit DesktopSignalWatcher(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The process-wide centres, fed by one watcher on the standard buses that the
// first call starts. REQUIRES: the first call happens on the main thread.
NotificationCenter& distributed_notification_center();
NotificationCenter& workspace_notification_center();

}  // namespace tarnwick::platform
