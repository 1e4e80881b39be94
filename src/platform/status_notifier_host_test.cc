// Whether a tray host is registered, followed on a private session bus: with
// no watcher, with the stand-in watcher of tests/support, and with hosts that
// register and leave while the watch runs.

#include "platform/status_notifier_host.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "tests/support/main_loop.h"
#include "tests/support/test_bus.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::spin_until;
using testing::BusDaemon;
using testing::connect_to;
using testing::register_tray_host;
using tarnwick::testing::spin_for;
using testing::StandInTrayWatcher;

// A host on a connection of its own: it leaves the watcher when it goes.
class Host {
 public:
  explicit Host(const std::string& address) : bus_(connect_to(address)) {
    registered_ = bus_ != nullptr && register_tray_host(bus_);
  }
  ~Host() {
    if (bus_ == nullptr) return;
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  bool registered() const { return registered_; }

 private:
  GDBusConnection* bus_;
  bool registered_ = false;
};

TEST(StatusNotifierHostWatch, FollowsTheWatcherAndItsHosts) {
  BusDaemon bus;
  ASSERT_FALSE(bus.address().empty());
  auto watch = StatusNotifierHostWatch::start(bus.address());

  // No watcher on the bus: nobody shows a tray.
  ASSERT_TRUE(spin_until([&] { return watch->settled(); }));
  EXPECT_FALSE(watch->host_registered());

  auto watcher = std::make_unique<StandInTrayWatcher>(bus.address());
  ASSERT_TRUE(watcher->ready());
  // A watcher without a host: still nobody.
  spin_for(300ms);
  EXPECT_FALSE(watch->host_registered());

  {
    Host first(bus.address());
    ASSERT_TRUE(first.registered());
    EXPECT_TRUE(spin_until([&] { return watch->host_registered(); }));
    {
      // One of two hosts leaving leaves one.
      Host second(bus.address());
      ASSERT_TRUE(second.registered());
      spin_for(100ms);
    }
    spin_for(300ms);
    EXPECT_TRUE(watch->host_registered());
  }
  // The last host left.
  EXPECT_TRUE(spin_until([&] { return !watch->host_registered(); }));

  Host host(bus.address());
  ASSERT_TRUE(host.registered());
  EXPECT_TRUE(spin_until([&] { return watch->host_registered(); }));
  // The watcher itself leaves: its hosts go with it.
  watcher.reset();
  EXPECT_TRUE(spin_until([&] { return !watch->host_registered(); }));

  // A new watcher and a new host.
  watcher = std::make_unique<StandInTrayWatcher>(bus.address());
  ASSERT_TRUE(watcher->ready());
  Host later(bus.address());
  ASSERT_TRUE(later.registered());
  EXPECT_TRUE(spin_until([&] { return watch->host_registered(); }));
}

TEST(StatusNotifierHostWatch, NoBusMeansNoHost) {
  auto watch = StatusNotifierHostWatch::start("unix:path=/nonexistent/bus");
  ASSERT_TRUE(spin_until([&] { return watch->settled(); }));
  EXPECT_FALSE(watch->host_registered());
}

}  // namespace
}  // namespace tarnwick::platform
