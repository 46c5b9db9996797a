// The background-task countdowns over a real store, with the watchdog's,
// scheduler's and watcher's state given through their read interfaces.

#include "commands/countdowns.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/prefs_test_support.h"

namespace quorvane::commands {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Checks the countdown arithmetic against a fixed clock, first on seconds_left alone and then on
// the whole reply built by performance_get_countdowns. Run times come from the three fakes,
// intervals and pairs from a temporary store, and the fixture's countdowns() joins them at kNow. A
// test therefore sets the fakes and rows first and calls countdowns() again after each change,
// since a result is a snapshot. As the time is passed in and never read from a real clock, the
// expected seconds are exact.
const SteadyTime kNow = SteadyTime(std::chrono::hours(1000));

struct FakeWatchdog : WatchdogTimesSource {
  SteadyTime health = kNow, memory = kNow, log = kNow;
  SteadyTime last_health_check() const override { return health; }
  SteadyTime last_memory_check() const override { return memory; }
  SteadyTime last_log_maintenance() const override { return log; }
};

// Stands in for the scheduler's lock with a flag that is true just while the callback runs. Code
// called from inside the callback can so be told apart from code called after it.
struct FakeScheduler : SchedulerRunsSource {
  LastRunTable runs;
  mutable bool locked = false;
  void with_last_runs(const std::function<void(const LastRunTable&)>& read) const override {
    locked = true;
    read(runs);
    locked = false;
  }
};

// Notes at each read whether the scheduler's flag was up, which is how a test sees the nesting of
// the two reads. With no scheduler set, the note is false.
struct FakeWatcher : DebounceSource {
  std::map<std::string, std::uint64_t> pending;
  const FakeScheduler* scheduler = nullptr;
  mutable bool read_under_scheduler_lock = false;
  std::map<std::string, std::uint64_t> debounce_countdowns() const override {
    read_under_scheduler_lock = scheduler != nullptr && scheduler->locked;
    return pending;
  }
};

class CountdownsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::open_store(dir_.path());
    ASSERT_NE(db_, nullptr);
    // Pairs made by add_pair name this account as their owner, so it is inserted before them.
    db::Account account{
        "a1", "Drive", "drive", "gdrive", "idle", std::nullopt, "2026-01-01T00:00:00+00:00"};
    ASSERT_TRUE(db_->insert_account(account));
    watcher_.scheduler = &scheduler_;
  }
  // An interval of 0 leaves the pair on the global interval; a positive one is the pair's own and
  // wins over the global settings.
  void add_pair(const std::string& id, bool active, std::int64_t interval) {
    db::SyncPair p;
    p.id = id;
    p.account_id = "a1";
    p.local_path = "/home/u/" + id;
    p.remote_path = "gdrive:" + id;
    p.sync_mode = "bidirectional";
    p.deletion_policy = "archive";
    p.change_detection = "safe";
    p.is_active = active;
    p.sync_interval_seconds = interval;
    p.created_at = p.updated_at = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(db_->insert_sync_pair(p));
  }
  void store(std::string_view key, std::string_view value) {
    ASSERT_TRUE(db_->set_setting(key, value));
  }
  PerformanceCountdowns countdowns() {
    return performance_get_countdowns(watchdog_, scheduler_, watcher_, *db_, kNow);
  }

  test::TempDir dir_{"qv-countdowns"};
  std::shared_ptr<db::DbPool> db_;
  FakeWatchdog watchdog_;
  FakeScheduler scheduler_;
  FakeWatcher watcher_;
};

TEST(SecondsLeft, WholeSecondsElapsedAreTakenFromThePeriod) {
  struct Case {
    std::int64_t period;
    milliseconds ago;  // negative: a recorded time after now
    std::uint64_t left;
  };
  // Elapsed time is cut to whole seconds before the subtraction: 120,999 ms counts as 120 s, and
  // 300 - 120 leaves 180. A time ahead of now counts as nothing elapsed, so the full 300 remain.
  // An overdue run, such as 700 s into a 300 s period, gives 0 and must not wrap around in the
  // unsigned result. Zero and negative periods give 0 too.
  const std::vector<Case> cases = {
      {300, milliseconds(120'000), 180}, {300, milliseconds(120'999), 180},
      {300, milliseconds(0), 300},       {300, milliseconds(-5'000), 300},
      {300, milliseconds(300'000), 0},   {300, milliseconds(700'000), 0},
      {0, milliseconds(0), 0},           {-20, milliseconds(1'000), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seconds_left(c.period, kNow - c.ago, kNow), c.left)
        << c.period << " s period, " << c.ago.count() << " ms ago";
  }
}

TEST_F(CountdownsTest, WatchdogHealthFollowsItsPreference) {
  // With 120 s elapsed, the fallback of 300 s leaves 180, a stored 600 leaves 480, and a stored 60
  // is already overdue. Text that is no number brings back the fallback and its 180.
  watchdog_.health = kNow - seconds(120);
  EXPECT_EQ(countdowns().watchdog_health_next_sec, 180u);
  store("watchdogHealthIntervalSecs", "600");
  EXPECT_EQ(countdowns().watchdog_health_next_sec, 480u);
  store("watchdogHealthIntervalSecs", "60");
  EXPECT_EQ(countdowns().watchdog_health_next_sec, 0u);
  store("watchdogHealthIntervalSecs", "ten minutes");
  EXPECT_EQ(countdowns().watchdog_health_next_sec, 180u);
}

TEST_F(CountdownsTest, MemoryCheckAndLogMaintenance) {
  watchdog_.memory = kNow - seconds(100);
  // The log period is 600 s, so 700 s ago is overdue and 100 s ago leaves 500. This field is
  // signed because -1 means switched off, which must stay distinct from 0, due now.
  watchdog_.log = kNow - seconds(700);
  auto c = countdowns();
  EXPECT_EQ(c.watchdog_memory_next_sec, 200u);
  EXPECT_EQ(c.watchdog_log_next_sec, -1);  // no row: debug log off

  store("debugLogEnabled", "true");
  EXPECT_EQ(countdowns().watchdog_log_next_sec, 0);
  watchdog_.log = kNow - seconds(100);
  EXPECT_EQ(countdowns().watchdog_log_next_sec, 500);
  // The switch is read without regard to case.
  store("debugLogEnabled", "TRUE");
  EXPECT_EQ(countdowns().watchdog_log_next_sec, 500);
  store("debugLogEnabled", "false");
  EXPECT_EQ(countdowns().watchdog_log_next_sec, -1);

  watchdog_.memory = kNow + seconds(30);  // later than now: nothing elapsed
  EXPECT_EQ(countdowns().watchdog_memory_next_sec, 300u);
}

TEST_F(CountdownsTest, ActivePairsCountToTheirNextScheduledRun) {
  // A pair with no recorded run is due at once and shows 0. The inactive pair has a recorded run
  // as well, so its absence from the reply comes from its state and not from missing data.
  add_pair("never-ran", true, 0);
  add_pair("inactive", false, 0);
  add_pair("own-interval", true, 60);
  add_pair("global-interval", true, 0);
  scheduler_.runs["own-interval"] = kNow - seconds(20);
  scheduler_.runs["global-interval"] = kNow - seconds(30);
  scheduler_.runs["inactive"] = kNow - seconds(30);

  // No interval rows: 300 s.
  EXPECT_EQ(countdowns().active_syncs_next_sec,
            (std::map<std::string, std::uint64_t>{
                {"global-interval", 270}, {"never-ran", 0}, {"own-interval", 40}}));

  // 500 ms does not supply the interval, so the 90 s setting applies and 90 - 30 leaves 60. At
  // 45,000 ms the millisecond setting takes precedence: 45 - 30 leaves 15. The pair with its own
  // 60 s stays at 40 throughout.
  store("remoteCheckIntervalMs", "500");
  store("syncIntervalSeconds", "90");
  EXPECT_EQ(countdowns().active_syncs_next_sec.at("global-interval"), 60u);
  store("remoteCheckIntervalMs", "45000");
  EXPECT_EQ(countdowns().active_syncs_next_sec.at("global-interval"), 15u);
  EXPECT_EQ(countdowns().active_syncs_next_sec.at("own-interval"), 40u);
}

TEST_F(CountdownsTest, DebouncesAreReadUnderTheSchedulersLock) {
  add_pair("p1", true, 0);
  // p2 has no pair in the store, yet its debounce is passed on: the watcher's map is not filtered
  // by pairs.
  watcher_.pending = {{"p1", 12}, {"p2", 3}};
  auto c = countdowns();
  EXPECT_EQ(c.watcher_debounces_next_sec, watcher_.pending);
  EXPECT_TRUE(watcher_.read_under_scheduler_lock);
}

TEST_F(CountdownsTest, AnUnreadableStoreGivesTheFallbacksAndNoPairs) {
  add_pair("p1", true, 0);
  store("watchdogHealthIntervalSecs", "10");
  store("debugLogEnabled", "true");
  watchdog_.health = kNow - seconds(120);
  // Holding these two connections makes the reads in countdowns() fail. The rows are stored
  // beforehand because writing needs the store too, and both handles must live until the call is
  // done. The stored 10 s would give 0 after 120 s, so 180 proves the fallback, and -1 proves that
  // the enabled debug log was not seen.
  auto a = db_->checkout_sync_state();
  auto b = db_->checkout_sync_state();
  ASSERT_TRUE(a && b);
  auto c = countdowns();
  EXPECT_EQ(c.watchdog_health_next_sec, 180u);
  EXPECT_EQ(c.watchdog_log_next_sec, -1);
  EXPECT_TRUE(c.active_syncs_next_sec.empty());
}

TEST_F(CountdownsTest, ReplyKeysAndTypes) {
  add_pair("p1", true, 0);
  watcher_.pending = {{"p1", 7}};
  const auto json = to_json(countdowns());
  // Comparing the dumped text pins the order of the keys as well as their names and number types.
  EXPECT_EQ(json.dump(),
            R"({"watchdogHealthNextSec":300,"watchdogMemoryNextSec":300,"watchdogLogNextSec":-1,)"
            R"("activeSyncsNextSec":{"p1":0},"watcherDebouncesNextSec":{"p1":7}})");
}

}  // namespace
}  // namespace quorvane::commands
