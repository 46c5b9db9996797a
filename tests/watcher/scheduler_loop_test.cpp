// The scheduler's loop with scaled timing (a scheduler second of 50 ms)
// against a real `rclone rcd` run by the real sidecar manager: due pairs
// get a run, a pair whose run recorded itself rests, interval changes and
// wakes, and the idle stop of the worker, held off while something uses it.

#include "watcher/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "platform/pair_lock.h"
#include "sidecar/config_security.h"
#include "sidecar/log_capture.h"
#include "sidecar/manager.h"
#include "sidecar/rclone_binary.h"
#include "sidecar/scoped_env.h"
#include "sync_engine/orchestrator.h"
#include "watcher_test_util.h"

namespace quorvane::watcher::scheduler {
namespace {

using namespace std::chrono_literals;
using sidecar::testing::LogCapture;
using sidecar::testing::ScopedEnv;
using test::eventually;

class SchedulerLoop : public test::WatcherFixture {
 protected:
  void SetUp() override {
    WatcherFixture::SetUp();
    env_.private_home(dir_.file("home"));
    sidecar::config_security::testing::set("scheduler-test-password",
                                           dir_.file("data/rclone/rclone.conf"));
    sidecar::SidecarOptions options;
    options.ready_poll_interval = quorvane::test::kReadyPoll;
    options.ready_attempts = quorvane::test::kReadyAttempts;
    const auto port = sidecar::manager::pick_loopback_port();
    ASSERT_TRUE(port);
    sidecar_ = std::make_shared<SharedSidecar>(*port, sidecar::SettingsReader{}, options);
    rc_ = std::make_shared<sidecar::RcClient>(sidecar_->try_read().value()->link());
    orchestrator_ =
        std::make_shared<SharedOrchestrator>(db_, rc_, sync_engine::TrashRoot(dir_.file("trash")));
  }

  void TearDown() override {
    if (scheduler_) {
      scheduler_->stop();
      EXPECT_TRUE(eventually([&] { return !scheduler_->running(); }));
      EXPECT_TRUE(eventually([&] { return scheduler_->state()->in_flight() == 0; }));
      scheduler_.reset();
    }
    if (sidecar_) (void)runtime::block_on(sidecar_->write())->stop();
    sidecar::config_security::testing::reset();
  }

  // A periodic run as the sync commands make it, without the sync: counts
  // itself, makes sure the worker runs, records the pair's rest unless
  // told not to.
  RunFn counting_run() {
    return [this](ScheduledRun run) -> runtime::Task<void> {
      ++in_flight_;
      WorkerUse use = run.state->use_worker();
      {
        auto manager = co_await sidecar_->write();
        if (!manager->is_running()) (void)co_await manager->start_async();
      }
      {
        std::lock_guard lock(mutex_);
        runs_.push_back(run.pair_id + "|" + run.label);
      }
      if (run.pair_id != unrecorded_) run.state->record_run(run.pair_id);
      --in_flight_;
    };
  }

  std::size_t runs_of(const std::string& pair_id) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : runs_) n += r.rfind(pair_id + "|", 0) == 0 ? 1 : 0;
    return n;
  }

  bool worker_running() { return runtime::block_on(sidecar_->write())->is_running(); }

  void start_scheduler() {
    SchedulerOptions options;
    options.timing.second = 50ms;
    options.timing.start_delay = 0ms;
    options.timing.wake_settle = 10ms;
    options.run = counting_run();
    options.worker_busy = worker_busy_probe(rc_, dir_.file("data"));
    options.metered = [](const db::DbPool&) { return false; };
    scheduler_ = Scheduler::start(app_, db_, orchestrator_, sidecar_, std::move(options));
  }

  // Wakes the loop twice, so that at least one whole cycle (its idle-stop
  // check included) began after the call.
  void run_a_cycle() {
    const auto before = scheduler_->cycles();
    scheduler_->wake();
    ASSERT_TRUE(eventually([&] { return scheduler_->cycles() >= before + 1; }));
    scheduler_->wake();
    ASSERT_TRUE(eventually([&] { return scheduler_->cycles() >= before + 2; }));
  }

  void set_pair_interval(const std::string& id, std::int64_t secs) {
    db::SyncPairUpdate update;
    update.sync_interval_seconds = secs;
    ASSERT_TRUE(db_->update_sync_pair(id, update));
  }

  ScopedEnv env_;
  std::shared_ptr<SharedSidecar> sidecar_;
  std::shared_ptr<sidecar::RcClient> rc_;
  std::shared_ptr<SharedOrchestrator> orchestrator_;
  std::shared_ptr<Scheduler> scheduler_;
  std::mutex mutex_;
  std::vector<std::string> runs_;
  std::string unrecorded_;
  std::atomic<int> in_flight_{0};
};

TEST_F(SchedulerLoop, DuePairsRunAndRestAndTheIdleStopWaitsForWorkInUse) {
  LogCapture log("info");
  // Global interval 20: the worker counts as idle after 15 scheduler seconds.
  set_setting("syncIntervalSeconds", "20");
  insert_pair("rests", mkdir("rests").string());
  set_pair_interval("rests", 1000);
  insert_pair("paused", mkdir("paused").string());
  db::SyncPairUpdate pause;
  pause.is_active = false;
  ASSERT_TRUE(db_->update_sync_pair("paused", pause));

  start_scheduler();
  EXPECT_EQ(app_->try_state<SyncSchedulerState>(), scheduler_->state());
  ASSERT_TRUE(eventually([&] { return runs_of("rests") == 1; })) << log.text();
  ASSERT_TRUE(eventually([&] { return scheduler_->state()->last_run("rests").has_value(); }));
  EXPECT_EQ(runs_of("paused"), 0u);
  EXPECT_EQ(scheduler_->state()->intervals(), (SyncSchedulerState::Intervals{{"rests", 1000}}));
  ASSERT_TRUE(worker_running()) << log.text();
  EXPECT_TRUE(log.contains("Scheduler triggering periodic auto-sync for pair_id: rests"));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(runs_.front(), "rests|rests (Work)");
  }

  // A manual sync holds the worker past the idle threshold (0.75 s here).
  WorkerUse manual = scheduler_->state()->use_worker();
  const auto trigger = scheduler_->last_trigger();
  ASSERT_TRUE(trigger);
  ASSERT_TRUE(eventually([&] { return SchedulerClock::now() - *trigger > 1500ms; }));
  run_a_cycle();
  EXPECT_TRUE(worker_running());
  EXPECT_FALSE(log.contains("rclone idle for"));

  // Another process's batch (its pair lock) holds it off as well.
  manual.release();
  {
    auto lock = platform::pair_lock::PairLock::try_acquire(dir_.file("data"), "cli-pair");
    ASSERT_TRUE(lock && *lock);
    run_a_cycle();
    EXPECT_TRUE(worker_running());
    EXPECT_FALSE(log.contains("rclone idle for"));
  }

  // Nothing uses it any more: the next cycle stops it, once.
  run_a_cycle();
  ASSERT_TRUE(eventually([&] { return !worker_running(); })) << log.text();
  EXPECT_TRUE(log.contains("s (threshold 15s); stopping to reset goroutine state"));
  EXPECT_FALSE(scheduler_->last_trigger());
  // The pair that recorded its run rested throughout.
  EXPECT_EQ(runs_of("rests"), 1u);

  // A changed interval makes it due at once, through the wake of the
  // settings change; its run starts the worker again.
  set_pair_interval("rests", 900);
  ASSERT_TRUE(app_->emit("settings:changed", nlohmann::json::object()));
  ASSERT_TRUE(eventually([&] { return runs_of("rests") == 2; })) << log.text();
  EXPECT_TRUE(log.contains(
      "Scheduler detected interval change for pair rests (1000s \u2192 900s), resetting timer"));
  EXPECT_TRUE(eventually([&] { return worker_running(); }));
}

TEST_F(SchedulerLoop, WithoutAutoSyncOnStartupPairsWaitForTheirInterval) {
  LogCapture log("info");
  set_setting("autoSyncOnStartup", "false");
  insert_pair("long", mkdir("long").string());
  set_pair_interval("long", 1000);
  insert_pair("short", mkdir("short").string());
  set_pair_interval("short", 2);

  start_scheduler();
  run_a_cycle();
  EXPECT_EQ(runs_of("long"), 0u);
  EXPECT_EQ(runs_of("short"), 0u);
  // The periodic runs go on once an interval has passed.
  ASSERT_TRUE(eventually([&] { return runs_of("short") >= 1; })) << log.text();
  EXPECT_EQ(runs_of("long"), 0u);
}

TEST_F(SchedulerLoop, APairAddedLaterWaitsItsIntervalWhileAReactivatedOneSyncsAtOnce) {
  LogCapture log("info");
  insert_pair("known", mkdir("known").string());
  set_pair_interval("known", 1000);
  db::SyncPairUpdate active;
  active.is_active = false;
  ASSERT_TRUE(db_->update_sync_pair("known", active));
  start_scheduler();
  run_a_cycle();

  // The user's own first sync of a new pair comes first (its plan may wait
  // for a Confirm); the periodic runs follow one interval later.
  insert_pair("added", mkdir("added").string());
  set_pair_interval("added", 1000);
  ASSERT_TRUE(app_->emit("activity:changed", nlohmann::json::object()));
  ASSERT_TRUE(eventually([&] { return scheduler_->state()->intervals().contains("added"); }))
      << log.text();
  EXPECT_TRUE(scheduler_->state()->last_run("added"));
  run_a_cycle();
  EXPECT_EQ(runs_of("added"), 0u);

  // A pair switched back on is no new pair: it syncs at once.
  active.is_active = true;
  ASSERT_TRUE(db_->update_sync_pair("known", active));
  ASSERT_TRUE(app_->emit("activity:changed", nlohmann::json::object()));
  ASSERT_TRUE(eventually([&] { return runs_of("known") == 1; })) << log.text();

  // It is a pair like any other from then on: a changed interval makes it
  // due at once.
  set_pair_interval("added", 2);
  ASSERT_TRUE(app_->emit("settings:changed", nlohmann::json::object()));
  ASSERT_TRUE(eventually([&] { return runs_of("added") == 1; })) << log.text();
}

TEST_F(SchedulerLoop, AnUnrecordedPairIsRetriedButNeverTwiceAtOnce) {
  LogCapture log("info");
  unrecorded_ = "failing";
  insert_pair("failing", mkdir("failing").string());
  set_pair_interval("failing", 1000);
  start_scheduler();
  ASSERT_TRUE(eventually([&] { return runs_of("failing") == 1; })) << log.text();
  // Its run recorded nothing: the next cycle starts another one.
  run_a_cycle();
  ASSERT_TRUE(eventually([&] { return runs_of("failing") >= 2; })) << log.text();
  EXPECT_FALSE(scheduler_->state()->last_run("failing"));

  // A pair that is syncing now is left alone. (A cycle that looked before
  // the claim may still trigger a run, and a triggered run may still wait to
  // begin: one more cycle flushes the first, and every run so triggered
  // must end before counting.)
  {
    auto orchestrator = runtime::block_on(orchestrator_->read());
    auto claim = orchestrator->try_begin_sync("failing");
    ASSERT_TRUE(claim);
    run_a_cycle();
    ASSERT_TRUE(eventually([&] { return scheduler_->runs_in_progress() == 0; }));
    const auto before = runs_of("failing");
    run_a_cycle();
    run_a_cycle();
    EXPECT_EQ(runs_of("failing"), before);
  }
  // Removed pairs lose their records at the next re-list.
  ASSERT_TRUE(db_->delete_sync_pair("failing"));
  run_a_cycle();
  EXPECT_TRUE(eventually([&] { return scheduler_->state()->intervals().empty(); }));
}

}  // namespace
}  // namespace quorvane::watcher::scheduler
