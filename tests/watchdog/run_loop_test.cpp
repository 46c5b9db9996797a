// The watchdog task: its health period from the preferences with its bounds,
// the timers it records, following preference changes, and the log upkeep.

#include "watchdog/run_loop.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "db/db_pool.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "sidecar/log_capture.h"
#include "sidecar/manager.h"
#include "support/eventually.h"
#include "watchdog_test_support.h"

namespace quorvane::watchdog {
namespace {

using namespace std::chrono_literals;
using sidecar::testing::LogCapture;

// Runs the watchdog loop on the real runtime over a store in a temporary folder and judges it from
// outside. The tests write preferences to the store and fire FakeSettingsEvents by hand; the loop
// re-reads the store and records its times and health period in the shared WatchdogTimers, which
// the test thread polls. start() has to come before stop(), because it makes the channel that
// stop() sends on, and its future must be waited for before the fixture goes, since the loop's
// listener points back into it. The table of health periods is checked without a loop.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = quorvane::test::kEffectDeadline) {
  return quorvane::test::eventually(done, limit);
}

TEST(HealthInterval, PreferenceTableWithBounds) {
  test::TempDir dir("qv-health");
  auto db = testing::open_store(dir.path());
  ASSERT_TRUE(db);
  struct Case {
    std::optional<std::string> stored;
    std::uint64_t expected;
  };
  // Text that is wholly a signed integer is held to 10..86400, so 9 gives 10 and 86401 gives
  // 86400; other text, such as " 60" with its leading space, gives the default 300. The last row
  // is the smallest signed 64-bit value: made unsigned before the bounds are applied, it would
  // turn into 2^63 and come out as 86400 instead of 10.
  const Case cases[] = {
      {std::nullopt, 300}, {"60", 60},
      {"+45", 45},         {"10", 10},
      {"9", 10},           {"0", 10},
      {"-5", 10},          {"86400", 86400},
      {"86401", 86400},    {"abc", 300},
      {" 60", 300},        {"1.5", 300},
      {"", 300},           {"-9223372036854775808", 10},
  };
  for (const auto& c : cases) {
    // Clears the previous row's value, without which the missing-key case could read a leftover.
    ASSERT_TRUE(db->reset_settings());
    if (c.stored) {
      ASSERT_TRUE(db->set_setting(kHealthIntervalKey, *c.stored));
    }
    EXPECT_EQ(read_health_interval(*db), c.expected) << c.stored.value_or("(missing)");
  }
}

// A settings event source the test fires by hand.
struct FakeSettingsEvents {
  std::mutex mutex;
  std::function<void()> notify;
  std::atomic<int> subscribed{0};
  std::atomic<int> unsubscribed{0};

  SettingsSubscribe subscribe() {
    return [this](std::function<void()> n) {
      std::lock_guard lock(mutex);
      notify = std::move(n);
      ++subscribed;
      // Unsubscribing just counts; notify stays set, so fire() is meant for while the loop is
      // running.
      return std::function<void()>([this] { ++unsubscribed; });
    };
  }
  // Does nothing until the loop has subscribed. The callback runs with the mutex held, so it must
  // not subscribe again from the same call.
  void fire() {
    std::lock_guard lock(mutex);
    if (notify) notify();
  }
};

class RunLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    db::DbPoolOptions options;
    options.connection_wait = 30s;
    // logs.db reports whatever size the test chooses.
    options.file_size = [this](const std::filesystem::path&) -> Result<std::uint64_t, int> {
      return logs_db_size_.load();
    };
    auto db = db::DbPool::create(dir_.path(), std::move(options));
    ASSERT_TRUE(db) << db.error().to_string();
    db_ = std::move(*db);
    config_.db = db_;
    // A manager that never starts a worker.
    config_.sidecar = std::make_shared<SharedSidecar>(
        sidecar::manager::pick_loopback_port().value(), sidecar::SettingsReader{});
  }

  std::int64_t activity_count() {
    db::ActivityEventFilter all;
    all.limit = -1;
    return static_cast<std::int64_t>(db_->query_activity_events(all)->size());
  }

  // Gives rows one second apart, so n must stay at 60 or below for valid times. Ids start again at
  // e0 on each call.
  void add_activity(int n) {
    for (int i = 0; i < n; ++i) {
      db::ActivityEvent e;
      e.id = "e" + std::to_string(i);
      e.timestamp =
          "2026-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "+00:00";
      e.level = "info";
      e.category = "sync";
      e.title = "entry";
      ASSERT_TRUE(db_->insert_activity_event(e));
    }
  }

  // Runs the loop on the runtime until stop() or `limit`; the future is ready
  // once it has been cancelled and unwound.
  std::future<void> start(std::shared_ptr<WatchdogTimers> timers, WatchdogOptions options,
                          std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    auto [stop_tx, stop_rx] = runtime::make_channel<int>();
    stop_ = std::move(stop_tx);
    // The lambda captures nothing and takes all it needs as parameters: those are kept in the
    // coroutine's frame, while the closure itself is gone once this statement ends.
    runtime::spawn(
        [](MonitorConfig config, std::shared_ptr<WatchdogTimers> timers,
           SettingsSubscribe subscribe, WatchdogOptions options, std::chrono::milliseconds limit,
           runtime::Receiver<int> stop,
           std::shared_ptr<std::promise<void>> done) -> runtime::Task<void> {
          using asio::experimental::awaitable_operators::operator||;
          (void)co_await runtime::with_timeout(
              run_loop(std::move(config), std::move(timers), std::move(subscribe), options) ||
                  stop.recv(),
              limit);
          // Reached whether the loop, the stop channel or the limit ends first. The || operator
          // cancels the losing side and waits for it before completing.
          done->set_value();
        }(config_, std::move(timers), events_.subscribe(), options, limit, std::move(stop_rx),
                                                     done),
        "watchdog-test");
    return future;
  }
  // The result is dropped, since a loop that already ended at its limit needs no stopping.
  void stop() { (void)stop_.try_send(1); }

  runtime::Sender<int> stop_;
  test::TempDir dir_{"qv-loop"};
  // Atomic because the store's size hook reads it from the loop's threads while the test sets it.
  std::atomic<std::uint64_t> logs_db_size_{0};
  std::shared_ptr<db::DbPool> db_;
  MonitorConfig config_;
  FakeSettingsEvents events_;
};

TEST_F(RunLoop, RecordsEachJobFollowsSettingsAndTrimsLogsDbWithTheDebugLogOff) {
  LogCapture log("info");
  ASSERT_TRUE(db_->set_setting(kHealthIntervalKey, "1"));
  ASSERT_TRUE(db_->set_setting(kDebugLogEnabledKey, "TRUE"));  // not exactly "true"
  add_activity(8);
  // The hook goes on reporting 62,914,560 bytes against a cap of 52,428,800 however much is
  // trimmed, so the test asks for fewer than 8 rows and not for an exact number.
  logs_db_size_ = 60ull * 1024 * 1024;  // over the 50 MiB cap

  auto timers = std::make_shared<WatchdogTimers>();
  const auto created = timers->last_memory_check();
  WatchdogOptions options;
  options.first_delay = 0ms;
  options.memory_period = 100ms;
  options.log_period = 100ms;
  // Lowers the floor so that the stored "1" counts; with a floor of 10 the first health check
  // would come ten seconds in.
  options.min_health_interval_secs = 1;
  auto finished = start(timers, options, 60s);

  // The periodic jobs ran at once and again, and the health check after its
  // one-second period; each recorded its time.
  EXPECT_TRUE(eventually([&] { return timers->last_memory_check() > created + 150ms; }));
  // The first run falls close to created and later ones about 100 ms apart, so a time over 150 ms
  // later points to a repeat.
  EXPECT_TRUE(eventually([&] { return timers->last_log_maintenance() > created + 150ms; }));
  EXPECT_TRUE(eventually([&] { return timers->last_health_check() > created; }));
  EXPECT_EQ(timers->health_interval_secs(), 1u);
  // logs.db was trimmed although the debug log is not on.
  EXPECT_TRUE(eventually([&] { return activity_count() < 8; })) << activity_count();
  EXPECT_EQ(events_.subscribed.load(), 1);

  // Any settings event re-reads the period, within its bounds.
  ASSERT_TRUE(db_->set_setting(kHealthIntervalKey, "60"));
  // The event carries no value, so the store has to be written before it is fired.
  events_.fire();
  EXPECT_TRUE(eventually([&] { return timers->health_interval_secs() == 60; }));
  ASSERT_TRUE(db_->set_setting(kHealthIntervalKey, "999999999"));
  events_.fire();
  EXPECT_TRUE(eventually([&] { return timers->health_interval_secs() == 86400; }));
  EXPECT_TRUE(
      log.contains("watchdogHealthIntervalSecs = 999999999 is outside 1..86400 s; using "
                   "86400 s"));
  // No worker was started by any job.
  EXPECT_FALSE(config_.sidecar->try_write().value()->pid().has_value());
  EXPECT_EQ(config_.sidecar->try_write().value()->generation(), 0u);

  stop();
  finished.wait();
  EXPECT_EQ(events_.unsubscribed.load(), 1);  // the listener goes with the task
}

TEST_F(RunLoop, NothingRunsBeforeTheFirstDelay) {
  auto timers = std::make_shared<WatchdogTimers>();
  const auto created = timers->last_memory_check();
  WatchdogOptions options;
  options.first_delay = 1h;
  // The 300 ms limit cancels the loop while it is still in its one-hour delay.
  auto finished = start(timers, options, 300ms);
  finished.wait();
  EXPECT_EQ(timers->last_memory_check(), created);
  EXPECT_EQ(timers->last_log_maintenance(), created);
  // Even the settings listener is registered after the first delay.
  EXPECT_EQ(events_.subscribed.load(), 0);
}

}  // namespace
}  // namespace quorvane::watchdog
