#pragma once
// Whether anybody shows tray icons. A tray icon goes to the session's
// StatusNotifierWatcher ("org.kde.StatusNotifierWatcher"); the icon is seen
// only while a StatusNotifier host (a panel) is registered with it. Stock
// desktops without such a panel still let an icon be built, and nobody sees
// it.
//
// The watch reads the watcher's IsStatusNotifierHostRegistered property when
// the watcher appears on the bus, reads it again on the watcher's
// StatusNotifierHostRegistered and StatusNotifierHostUnregistered signals,
// and counts no host while no watcher owns the name. Every bus step is
// asynchronous; a missing session bus means no host.
//
// Thread-safety: main thread only.

#include <memory>
#include <string>

namespace tarnwick::platform {

inline constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

class StatusNotifierHostWatch {
 public:
  // REQUIRES: called on the main thread (the default main context's thread),
  // where every answer then arrives. An empty address means the standard
  // session bus.
  static std::shared_ptr<StatusNotifierHostWatch> start(std::string session_address = "");
  ~StatusNotifierHostWatch();

  // Main thread. True while the watcher last said that a host is registered.
  bool host_registered() const;

  // Main thread. True once the first answer is in: the watcher's property, or
  // that there is no watcher or no bus. For tests.
  bool settled() const;

  struct Impl;

 private:
  explicit StatusNotifierHostWatch(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The process-wide watch on the standard session bus, started by the first
// call. REQUIRES: the first call happens on the main thread.
const StatusNotifierHostWatch& status_notifier_host_watch();

}  // namespace tarnwick::platform
