// The scheduler's arithmetic (intervals, idle threshold, due and wait) and
// its run records, over a real store where preferences are read.

#include "watcher/scheduler_timing.h"

#include <gtest/gtest.h>

#include "watcher/scheduler_state.h"
#include "watcher_test_util.h"

namespace quorvane::watcher::scheduler {
namespace {

using namespace std::chrono_literals;
using test::WatcherFixture;

// The millisecond preference is asked first and divided down to whole seconds, so 1999 gives 1. It
// counts only if at least one second remains: 999 gives 0 and falls through to the seconds
// preference, as does -1000. If that one is missing, zero or negative too, the default of 300
// applies.
TEST(SchedulerTiming, GlobalIntervalFromBothPreferences) {
  struct Case {
    std::optional<std::int64_t> remote_check_ms;
    std::optional<std::int64_t> sync_interval_secs;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {45000, std::nullopt, 45}, {1999, std::nullopt, 1},  {1000, 7, 1},
      {999, 120, 120},           {999, std::nullopt, 300}, {std::nullopt, std::nullopt, 300},
      {std::nullopt, 0, 300},    {std::nullopt, -5, 300},  {-1000, 20, 20},
      {std::nullopt, 600, 600},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(global_interval_secs(c.remote_check_ms, c.sync_interval_secs), c.expected)
        << c.remote_check_ms.value_or(-999) << " / " << c.sync_interval_secs.value_or(-999);
  }
}

// The steps build on each other: each setting stays in the store, so the order of the writes
// matters.
TEST_F(WatcherFixture, GlobalIntervalReadFromTheStore) {
  EXPECT_EQ(global_interval_secs(*db_), 300u);
  set_setting("syncIntervalSeconds", "120");
  EXPECT_EQ(global_interval_secs(*db_), 120u);
  set_setting("remoteCheckIntervalMs", "45000");
  EXPECT_EQ(global_interval_secs(*db_), 45u);
  // Text that is no whole number counts as missing.
  set_setting("remoteCheckIntervalMs", "soon");
  // The 120 stored earlier takes over again here, not the default of 300.
  EXPECT_EQ(global_interval_secs(*db_), 120u);
}

// The expected values are the interval less 5 seconds, held between 15 and 90: 94 gives 89, 95
// reaches the cap and 19 is raised to 15. Intervals of 3 and 0 guard the unsigned subtraction,
// which would wrap to a huge number if done before the lower bound is applied.
TEST(SchedulerTiming, IdleThreshold) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {300, 90}, {100, 90}, {95, 90}, {94, 89}, {60, 55},
      {20, 15},  {19, 15},  {3, 15},  {5, 15},  {0, 15},
  };
  for (const auto& [global, expected] : cases) {
    EXPECT_EQ(idle_threshold_secs(global), expected) << global;
  }
}

// A pair's own interval wins once it is positive, even at 1 second; zero and negative values mean
// the global one.
TEST(SchedulerTiming, EffectiveInterval) {
  EXPECT_EQ(effective_interval_secs(0, 300), 300u);
  EXPECT_EQ(effective_interval_secs(-5, 300), 300u);
  EXPECT_EQ(effective_interval_secs(1, 300), 1u);
  EXPECT_EQ(effective_interval_secs(600, 300), 600u);
}

// Elapsed time is cut to whole scheduler seconds before the wait is worked out, so 280.9 s counts
// as 280 and leaves 20. A record 5 s in the future counts as no time elapsed: the wait is the full
// 10, not 15. With a 50 ms second, 190 ms is 3 seconds of 4, which leaves 1.
TEST(SchedulerTiming, DueAndWait) {
  const SchedulerTime t0{std::chrono::hours(1000)};
  struct Case {
    const char* name;
    std::optional<SchedulerTime> last;
    std::uint64_t interval;
    SchedulerTime now;
    std::chrono::milliseconds second;
    DueCheck expected;
  };
  const Case cases[] = {
      {"never ran", std::nullopt, 300, t0, 1000ms, {true, 0}},
      {"just ran", t0, 300, t0, 1000ms, {false, 300}},
      {"fraction dropped", t0, 300, t0 + 280'900ms, 1000ms, {false, 20}},
      {"exactly the interval", t0, 300, t0 + 300s, 1000ms, {true, 0}},
      {"long past", t0, 300, t0 + 1h, 1000ms, {true, 0}},
      {"last second left", t0, 300, t0 + 299'999ms, 1000ms, {false, 1}},
      {"clock behind the record", t0 + 5s, 10, t0, 1000ms, {false, 10}},
      // Scaled: a scheduler second of 50 ms.
      {"scaled, not yet", t0, 4, t0 + 190ms, 50ms, {false, 1}},
      {"scaled, due", t0, 4, t0 + 200ms, 50ms, {true, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(due_check(c.last, c.interval, c.now, c.second), c.expected) << c.name;
  }
}

TEST(SchedulerTiming, IdleStopDue) {
  // Without a run there is no idle time to measure, so even a threshold already met by the clock
  // cannot apply.
  EXPECT_FALSE(idle_stop_due(std::nullopt, 15, 0));  // no run was ever started
  EXPECT_FALSE(idle_stop_due(14, 15, 0));
  EXPECT_TRUE(idle_stop_due(15, 15, 0));
  EXPECT_FALSE(idle_stop_due(500, 15, 1));  // something uses the worker
}

TEST(SchedulerTiming, SecondsAndDurations) {
  EXPECT_EQ(whole_seconds(-3s, 1000ms), 0u);
  EXPECT_EQ(whole_seconds(2999ms, 1000ms), 2u);
  EXPECT_EQ(whole_seconds(120ms, 50ms), 2u);
  EXPECT_EQ(to_duration(3, 50ms), std::chrono::milliseconds(150));
}

TEST_F(WatcherFixture, PairLabelFromFolderAndAccount) {
  insert_pair("p1", (root_ / "Photos/").string());
  EXPECT_EQ(pair_label("p1", *db_), "Photos (Work)");
  EXPECT_EQ(pair_label("missing", *db_), "missing");
  // This pair is never inserted; the overload takes the struct itself. The path "/" has no last
  // folder name and the account is unknown, so only the id is left as a label.
  db::SyncPair rootless;
  rootless.id = "p2";
  rootless.account_id = "no-such-account";
  rootless.local_path = "/";
  EXPECT_EQ(pair_label(rootless, *db_), "p2");
}

TEST(SyncSchedulerState, RecordsAndPruning) {
  SyncSchedulerState state;
  const SchedulerTime t0{std::chrono::hours(1)};
  state.record_run("a", t0);
  state.record_run("b", t0);
  state.record_run("a", t0 + 5s);
  state.set_interval("a", 60);
  state.set_interval("c", 300);
  EXPECT_EQ(state.last_run("a"), t0 + 5s);
  // Pruning covers both records: b loses its run and c its interval, while a keeps both.
  state.retain_pairs({"a"});
  EXPECT_FALSE(state.last_run("b"));
  EXPECT_EQ(state.intervals(), (SyncSchedulerState::Intervals{{"a", 60}}));
  state.forget_run("a");
  EXPECT_TRUE(state.last_runs().empty());
}

TEST(SyncSchedulerState, WorkerUseCountsUntilReleased) {
  SyncSchedulerState state;
  {
    WorkerUse first = state.use_worker();
    WorkerUse second = state.use_worker();
    EXPECT_EQ(state.in_flight(), 2u);
    // Moving hands the count over, so the emptied object must not release it again when the block
    // ends.
    WorkerUse moved = std::move(first);
    EXPECT_EQ(state.in_flight(), 2u);
    second.release();
    // A second release must do nothing; counting down twice would also drop the use still held by
    // moved.
    second.release();
    EXPECT_EQ(state.in_flight(), 1u);
    moved = state.use_worker();  // the old count goes with the assignment
    EXPECT_EQ(state.in_flight(), 1u);
  }
  EXPECT_EQ(state.in_flight(), 0u);
}

}  // namespace
}  // namespace quorvane::watcher::scheduler
