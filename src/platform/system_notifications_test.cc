// The screen-lock and will-sleep notifications, fed from signals sent on
// private bus daemons that stand in for the system and session buses.

#include "platform/system_notifications.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/main_loop.h"
#include "tests/support/test_bus.h"

namespace tarnwick::platform {
namespace {

using tarnwick::testing::spin_for;
using tarnwick::testing::spin_until;
using testing::BusDaemon;
using testing::connect_to;
using testing::emit_signal;
using testing::FakeLogind;
using testing::kTestSessionPath;

// Each test gets fresh centres and its own watcher, while the two bus daemons, standing in for the
// system and session buses, are shared by the whole suite.
class SystemNotificationsTest : public ::testing::Test {
 protected:
  // Created once for the suite, so a name owned in one test must be given up, by closing its
  // connection, before the next test runs.
  static void SetUpTestSuite() {
    system_bus_ = new BusDaemon();
    session_bus_ = new BusDaemon();
  }
  static void TearDownTestSuite() {
    delete system_bus_;
    delete session_bus_;
  }

  // The observers capture this and run only while the test spins the main context, so the counters
  // change only inside spin_until or spin_for.
  void SetUp() override {
    distributed_->add_observer(std::string(kScreenIsLockedNotification), [this] { ++screen_locks_; });
    workspace_->add_observer(std::string(kWillSleepNotification), [this] { ++sleeps_; });
  }

  // Waits for ready(), so every subscription is in force before a test sends its first signal. A
  // signal sent earlier could pass before the bus daemon has the match rule.
  std::shared_ptr<DesktopSignalWatcher> start_watcher(
      std::chrono::milliseconds same_lock_window = kSameScreenLockWindow) {
    auto watcher = DesktopSignalWatcher::start(distributed_, workspace_,
                                               {system_bus_->address(), session_bus_->address()}, same_lock_window);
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
  ASSERT_TRUE(logind.owned());
  auto watcher = start_watcher();

  // The false one goes first on the same connection, so it has been seen by
  // the time the true one arrives.
  logind.prepare_for_sleep(false);
  logind.prepare_for_sleep(true);
  ASSERT_TRUE(spin_until([&] { return sleeps_ == 1; }));
  // The extra spin gives a late duplicate post time to appear; the count must still be 1.
  spin_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sleeps_, 1);
  EXPECT_EQ(screen_locks_, 0);
}

TEST_F(SystemNotificationsTest, LogindLockOfThisSessionPostsScreenLocked) {
  FakeLogind logind(system_bus_->address(), false);
  ASSERT_TRUE(logind.owned());
  auto watcher = start_watcher();

  // Another session's lock is not ours.
  logind.lock_session("/org/freedesktop/login1/session/_99");
  // Sent after the other session's lock on the same connection. When this post arrives, the
  // earlier signal has already been handled, so a count of 1 shows the path match dropped it.
  logind.lock_session();
  ASSERT_TRUE(spin_until([&] { return screen_locks_ == 1; }));
  spin_for(std::chrono::milliseconds(100));
  EXPECT_EQ(screen_locks_, 1);
  EXPECT_EQ(sleeps_, 0);
}

TEST_F(SystemNotificationsTest, FallsBackToSessionByPidOutsideAnAutoSession) {
  FakeLogind logind(system_bus_->address(), true);
  ASSERT_TRUE(logind.owned());
  auto watcher = start_watcher();
  // Checked right after ready(): the system bus settles only after the GetSessionByPID reply, so
  // that call has been made by then.
  EXPECT_EQ(logind.by_pid_calls(), 1);

  logind.lock_session();
  EXPECT_TRUE(spin_until([&] { return screen_locks_ == 1; }));
}

TEST_F(SystemNotificationsTest, SignalsFromAConnectionThatDoesNotOwnTheNameAreIgnored) {
  FakeLogind logind(system_bus_->address(), false);
  ASSERT_TRUE(logind.owned());
  auto watcher = start_watcher();

  // A second connection that owns no name. Its signal has the right path, interface and member but
  // another sender, so the sender match drops it.
  GDBusConnection* impostor = connect_to(system_bus_->address());
  emit_signal(impostor, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
              g_variant_new("(b)", TRUE));
  // A post that should never come can only be waited out.
  spin_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sleeps_, 0);
  g_object_unref(impostor);
}

TEST_F(SystemNotificationsTest, ScreenSaverActiveChangedTruePostsScreenLocked) {
  // Each name is tested on its own: a fresh connection owns it and a fresh watcher starts. The
  // connection is closed at the end so the name is free again.
  for (const char* name : {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"}) {
    SCOPED_TRACE(name);
    screen_locks_ = 0;
    GDBusConnection* saver = connect_to(session_bus_->address());
    ASSERT_TRUE(testing::own_name(saver, name));
    auto watcher = start_watcher();

    // False, then true, on one connection: false must post nothing and true must post once.
    for (gboolean active : {gboolean{FALSE}, gboolean{TRUE}}) {
      emit_signal(saver, "/ScreenSaver", name, "ActiveChanged", g_variant_new("(b)", active));
    }
    ASSERT_TRUE(spin_until([&] { return screen_locks_ == 1; }));
    spin_for(std::chrono::milliseconds(100));
    EXPECT_EQ(screen_locks_, 1);
    EXPECT_EQ(sleeps_, 0);
    g_dbus_connection_close_sync(saver, nullptr, nullptr);
    g_object_unref(saver);
  }
}

// GNOME sends one lock as logind's Lock and as ActiveChanged(true); an unlock
// (ActiveChanged(false) or logind's Unlock) between two lock signals makes the
// second a new lock, and so does the end of the window.
TEST_F(SystemNotificationsTest, OneScreenLockPostsOnceWhateverSignalsItComesAs) {
  enum class Signal { kLogindLock, kLogindUnlock, kSaverActive, kSaverInactive };
  struct Step {
    Signal signal;
    int posts_after;  // posts seen once the step has been handled
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::chrono::milliseconds window = kSameScreenLockWindow;
  };
  using enum Signal;
  // Each case lists signals with the running post count expected after each one. For example,
  // "unlocked by the screen saver": Lock posts (1), ActiveChanged(true) is within the window (1),
  // ActiveChanged(false) clears the lock (1), and the next ActiveChanged(true) posts (2). With a
  // window of 0, any later signal is past the window.
  const Case cases[] = {
      {"logind first", {{kLogindLock, 1}, {kSaverActive, 1}}},
      {"screen saver first", {{kSaverActive, 1}, {kLogindLock, 1}}},
      {"a repeated signal", {{kLogindLock, 1}, {kLogindLock, 1}, {kSaverActive, 1}, {kSaverActive, 1}}},
      {"unlocked by the screen saver", {{kLogindLock, 1}, {kSaverActive, 1}, {kSaverInactive, 1}, {kSaverActive, 2}}},
      {"unlocked by logind", {{kSaverActive, 1}, {kLogindUnlock, 1}, {kLogindLock, 2}}},
      {"outside the window", {{kLogindLock, 1}, {kSaverActive, 2}}, std::chrono::milliseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screen_locks_ = 0;
    // A fresh fake logind, screen saver and watcher for each case, so each case starts with no
    // lock recorded.
    FakeLogind logind(system_bus_->address(), false);
    ASSERT_TRUE(logind.owned());
    GDBusConnection* saver = connect_to(session_bus_->address());
    ASSERT_TRUE(testing::own_name(saver, "org.freedesktop.ScreenSaver"));
    auto watcher = start_watcher(c.window);

    // Signals of one connection arrive in order; a step on the other bus waits
    // until the post of the step before it came.
    for (const Step& step : c.steps) {
      switch (step.signal) {
        case kLogindLock:
          logind.lock_session();
          break;
        case kLogindUnlock:
          logind.unlock_session();
          break;
        case kSaverActive:
        case kSaverInactive:
          emit_signal(saver, "/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged",
                      g_variant_new("(b)", step.signal == kSaverActive));
          break;
      }
      // Waiting for >= lets a step that adds no post pass at once. The final check after the pause
      // catches any extra post.
      ASSERT_TRUE(spin_until([&] { return screen_locks_ >= step.posts_after; }));
    }
    spin_for(std::chrono::milliseconds(200));
    EXPECT_EQ(screen_locks_, c.steps.back().posts_after);
    g_dbus_connection_close_sync(saver, nullptr, nullptr);
    g_object_unref(saver);
  }
}

// Both connects fail, and each failure marks its bus settled, so ready() comes without any bus.
TEST_F(SystemNotificationsTest, MissingBusesAreNoFailure) {
  auto watcher = DesktopSignalWatcher::start(distributed_, workspace_,
                                             {"unix:path=/nonexistent/system", "unix:path=/nonexistent/session"});
  EXPECT_TRUE(spin_until([&] { return watcher->ready(); }));
}

TEST_F(SystemNotificationsTest, BusWithoutLogindStillWatchesTheScreenSaver) {
  // With no logind, GetSession and GetSessionByPID both fail, yet settle still runs, so the
  // watcher becomes ready and the session bus is still watched.
  auto watcher = start_watcher();  // nobody owns org.freedesktop.login1
  GDBusConnection* saver = connect_to(session_bus_->address());
  ASSERT_TRUE(testing::own_name(saver, "org.freedesktop.ScreenSaver"));
  emit_signal(saver, "/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", g_variant_new("(b)", TRUE));
  EXPECT_TRUE(spin_until([&] { return screen_locks_ == 1; }));
  g_dbus_connection_close_sync(saver, nullptr, nullptr);
  g_object_unref(saver);
}

TEST_F(SystemNotificationsTest, DestroyedWatcherPostsNothing) {
  FakeLogind logind(system_bus_->address(), false);
  ASSERT_TRUE(logind.owned());
  auto watcher = start_watcher();
  // Dropping the only shared_ptr destroys the Impl, so the guarded handlers skip the signal.
  watcher.reset();
  logind.prepare_for_sleep(true);
  spin_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sleeps_, 0);
}

TEST(PostingNotificationCenterTest, PostsReachOnlyObserversOfTheNameOnTheMainThread) {
  PostingNotificationCenter centre;
  std::vector<std::string> seen;
  std::thread::id observer_thread;
  // Two observers of "a" and one of "b". A post of "a" from another thread must queue a1 and then
  // a2 on the main context, and skip b.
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
