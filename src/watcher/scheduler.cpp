/*
 * Runs one background coroutine that starts a sync for each active pair whose interval has
 * elapsed. `Scheduler::start` builds a shared Loop and spawns `run_loop`, which lists the pairs,
 * may stop an idle worker, checks each pair and then sleeps until the nearest due time or a wake.
 * A due pair that is not busy goes through `trigger`, which spawns its run separately, so a long
 * sync does not hold up the cycle. Settings and activity events send a wake, and a wake makes the
 * next cycle read the pairs again. `stop` closes the wake channel, which ends the sleep.
 */
#include "watcher/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/app_handle.h"
#include "commands/preferences.h"
#include "db/db_pool.h"
#include "platform/pair_lock.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "sidecar/manager.h"
#include "sidecar/rc_client.h"
#include "sync_engine/orchestrator.h"
#include "telemetry/log.h"
#include "telemetry/telemetry.h"
#include "watcher/metered_gate.h"

namespace quorvane::watcher::scheduler {

constexpr std::string_view kTarget = "quorvane_lib::sync_engine::scheduler";

// What the coroutine, the event listeners, the spawned runs and the Scheduler handle share. The
// coroutine and the runs hold it by shared pointer, so it outlives the handle until they end.
struct Scheduler::Loop {
  // Weak: the application keeps the scheduler, not the other way round.
  std::weak_ptr<app::AppHandle> app;
  std::shared_ptr<db::DbPool> db;
  std::shared_ptr<SharedOrchestrator> orchestrator;
  std::shared_ptr<SharedSidecar> sidecar;
  std::shared_ptr<SyncSchedulerState> state = std::make_shared<SyncSchedulerState>();
  SchedulerOptions options;

  // At most one stored wake; closing the sender ends every wait (stop).
  runtime::Sender<bool> wake_tx;
  runtime::Receiver<bool> wake_rx;
  std::atomic<bool> stopped{false};
  std::atomic<bool> loop_running{false};
  std::atomic<std::uint64_t> cycles{0};
  std::vector<app::ListenerId> listeners;

  mutable std::mutex trigger_mutex;
  // When a run was last triggered; empty before the first one and again after an attempt to stop
  // the idle worker.
  std::optional<SchedulerTime> last_trigger;

  // Pairs whose run this scheduler started and that has not ended: a long
  // preview is not started a second time by a later cycle.
  std::mutex runs_mutex;
  std::unordered_set<std::string> runs;

  mutable std::mutex run_mutex;
  RunFn run;

  // A clock given in the options takes the place of the real one.
  [[nodiscard]] SchedulerTime now() const {
    return options.now ? options.now() : SchedulerClock::now();
  }
  // The length of one scheduler second. Intervals, waits and idle time are all scaled by it, so a
  // shorter one speeds up the whole schedule evenly.
  [[nodiscard]] std::chrono::milliseconds second() const { return options.timing.second; }
  [[nodiscard]] RunFn run_fn() const {
    std::lock_guard lock(run_mutex);
    return run;
  }
};

namespace {

using Loop = Scheduler::Loop;

// Waits `secs` scheduler seconds or until a wake; true when woken.
runtime::Task<bool> wait_or_wake(const std::shared_ptr<Loop>& loop, std::uint64_t secs) {
  if (loop->stopped.load()) co_return false;
  auto woken =
      co_await runtime::with_timeout(loop->wake_rx.recv(), to_duration(secs, loop->second()));
  // The outer optional is empty on a time-out, the inner one when the channel was closed. Neither
  // counts as a wake; after a close the caller's loop condition sees `stopped`.
  co_return woken.has_value() && woken->has_value();
}

std::optional<std::uint64_t> idle_seconds(const Loop& loop, SchedulerTime now) {
  std::lock_guard lock(loop.trigger_mutex);
  if (!loop.last_trigger) return std::nullopt;
  return whole_seconds(now - *loop.last_trigger, loop.second());
}

// Stops the worker when no run was started for the threshold and nothing
// uses it.
runtime::Task<void> idle_stop(std::shared_ptr<Loop> loop, std::uint64_t global, SchedulerTime now) {
  const auto idle = idle_seconds(*loop, now);
  const std::uint64_t threshold = idle_threshold_secs(global);
  // `idle` is read unchecked in the log lines further down, so `idle_stop_due` has to answer false
  // for an empty one.
  if (!idle_stop_due(idle, threshold, loop->state->in_flight())) co_return;
  {
    // The write lock is given up at the end of this block, so the sidecar is not blocked while the
    // busy probe below runs.
    auto manager = co_await loop->sidecar->write();
    if (!manager->is_running()) co_return;
  }
  if (loop->options.worker_busy && co_await loop->options.worker_busy()) {
    QV_DEBUG(kTarget, "rclone idle for {}s but still busy; not stopping it", *idle);
    co_return;
  }
  auto manager = co_await loop->sidecar->write();
  // A scan or sync may have taken the worker since the count was read; it
  // counts itself before it takes this lock, so the count read under the
  // lock is the one that matters.
  if (loop->state->in_flight() != 0 || !manager->is_running()) co_return;
  QV_INFO(kTarget, "rclone idle for {}s (threshold {}s); stopping to reset goroutine state", *idle,
          threshold);
  if (auto stopped = co_await manager->stop_async(); !stopped) {
    QV_WARN(kTarget, "Failed to stop idle rclone: {}", stopped.error().to_string());
  }
  manager.unlock();
  // Cleared after a failed stop as well, so idle time is counted afresh from the next trigger.
  std::lock_guard lock(loop->trigger_mutex);
  loop->last_trigger.reset();
}

runtime::Task<void> tracked_run(std::shared_ptr<Loop> loop, RunFn run, ScheduledRun request) {
  // Copied before the request is moved into the run, because the id is still needed to take the
  // pair off `runs`.
  const std::string pair_id = request.pair_id;
  try {
    co_await run(std::move(request));
  } catch (...) {
    // An exception must clear the entry too, or `busy_pair` would report the pair as busy for
    // good.
    std::lock_guard lock(loop->runs_mutex);
    loop->runs.erase(pair_id);
    throw;
  }
  std::lock_guard lock(loop->runs_mutex);
  loop->runs.erase(pair_id);
}

// Starts the run of one due pair.
runtime::Task<void> trigger(std::shared_ptr<Loop> loop, const db::SyncPair& pair) {
  // No last run is recorded here; the scheduler state is handed to the run inside its request.
  QV_INFO(kTarget, "Scheduler triggering periodic auto-sync for pair_id: {}", pair.id);
  std::string label = co_await runtime::run_blocking([&] { return pair_label(pair, *loop->db); });
  {
    std::lock_guard lock(loop->trigger_mutex);
    // Set before the hook is looked up, so the idle time starts again even when no run is set up.
    loop->last_trigger = loop->now();
  }
  RunFn run = loop->run_fn();
  if (!run) {
    QV_WARN(kTarget, "No periodic run is set up; pair {} is not synced", pair.id);
    co_return;
  }
  {
    // Entered before the spawn: a run that finished at once would otherwise erase its id before it
    // was inserted, and the id would stay for ever.
    std::lock_guard lock(loop->runs_mutex);
    loop->runs.insert(pair.id);
  }
  runtime::spawn(
      tracked_run(loop, std::move(run), ScheduledRun{pair.id, std::move(label), loop->state}),
      "scheduler-sync-pair");
}

// Whether the pair is syncing now, or its previous periodic run is still on.
runtime::Task<bool> busy_pair(const std::shared_ptr<Loop>& loop, const std::string& pair_id) {
  {
    // The lock ends with this block because a `std::mutex` must not be held across a `co_await`,
    // after which the coroutine may resume on another thread.
    std::lock_guard lock(loop->runs_mutex);
    if (loop->runs.contains(pair_id)) co_return true;
  }
  auto orchestrator = co_await loop->orchestrator->read();
  const auto active = orchestrator->active_pairs();
  co_return std::find(active.begin(), active.end(), pair_id) != active.end();
}

runtime::Task<void> run_loop(std::shared_ptr<Loop> loop) {
  // Resets the flag on every way out of the coroutine, including an exception. `start` has already
  // set it, so `running()` is true before the coroutine gets its first turn.
  struct Running {
    Loop& loop;
    explicit Running(Loop& l) : loop(l) { loop.loop_running.store(true); }
    ~Running() { loop.loop_running.store(false); }
  } running(*loop);

  co_await runtime::sleep_for(loop->options.timing.start_delay);
  if (loop->stopped.load()) co_return;
  QV_INFO(kTarget, "Starting background sync scheduler...");

  std::vector<db::SyncPair> pairs;
  std::unordered_map<std::string, std::uint64_t> previous;
  std::uint64_t global = kDefaultGlobalIntervalSecs;
  // The store is read again only after a wake; a sleep that simply runs out reuses the pairs and
  // the global interval.
  bool relist = true;
  bool first_listing = true;
  // Every pair of the last listing, active or not: a pair not among them is
  // new.
  std::unordered_set<std::string> known;

  while (!loop->stopped.load()) {
    if (relist) {
      auto listed = co_await runtime::run_blocking([&] { return loop->db->list_sync_pairs(); });
      pairs.clear();
      if (!listed) {
        QV_ERROR(kTarget, "Scheduler failed to list active sync pairs: {}",
                 listed.error().to_string());
      } else {
        // A pair added while the program runs gets its first sync from the
        // user who added it, whose plan may wait for a Confirm: counting the
        // addition as its last run keeps a periodic run from applying that
        // plan first.
        const SchedulerTime listed_at = loop->now();
        std::unordered_set<std::string> now_known;
        for (auto& pair : *listed) {
          now_known.insert(pair.id);
          if (!first_listing && pair.is_active && !known.contains(pair.id) &&
              !loop->state->last_run(pair.id)) {
            loop->state->record_run(pair.id, listed_at);
          }
          if (pair.is_active) pairs.push_back(std::move(pair));
        }
        // Replaced only after a successful listing. If a failed one emptied it, the next would
        // take every pair for newly added.
        known = std::move(now_known);
      }
      global = co_await runtime::run_blocking([&] { return global_interval_secs(*loop->db); });
      std::unordered_set<std::string> keep;
      for (const auto& pair : pairs) keep.insert(pair.id);
      // Forgets intervals of pairs that are gone or inactive, so a pair that returns is not
      // compared with an old value.
      std::erase_if(previous, [&](const auto& entry) { return !keep.contains(entry.first); });
      loop->state->retain_pairs(keep);
      relist = false;
      // The start-up preference is applied once, after the first listing that succeeds, and only
      // to pairs without a last run.
      if (first_listing && listed) {
        first_listing = false;
        const bool at_start = co_await runtime::run_blocking([&] {
          return commands::preferences::read(*loop->db, commands::preferences::kAutoSyncOnStartup);
        });
        if (!at_start) {
          // Counting the start as each pair's last run makes it due one
          // interval later; pairs added afterwards still sync at once.
          QV_INFO(kTarget, "Auto-sync on startup is off; active pairs wait for their interval");
          const SchedulerTime started = loop->now();
          for (const auto& pair : pairs) {
            if (!loop->state->last_run(pair.id)) loop->state->record_run(pair.id, started);
          }
        }
      }
    }

    const telemetry::PerfStart tick_start = telemetry::perf_start();
    std::size_t visited = 0;
    // The idle check and every due check of this cycle use this one moment, however long the
    // awaits between them take.
    const SchedulerTime now = loop->now();

    // Comes before the test for an empty list, so an idle worker is stopped even when no pair is
    // active.
    co_await idle_stop(loop, global, now);
    loop->cycles.fetch_add(1);

    if (pairs.empty()) {
      if (co_await wait_or_wake(loop, kNoPairsWaitSecs)) {
        // The pause lets a burst of changes finish before the store is read. A wake that arrives
        // meanwhile stays in the channel and causes one more listing.
        co_await runtime::sleep_for(loop->options.timing.wake_settle);
        relist = true;
      }
      continue;
    }

    // Starts at the longest sleep and is lowered by each pair: with two pairs due in 300 s and 45
    // s, the cycle sleeps at most 45 s. On a metered network no pair is looked at, so the full
    // length stands.
    std::uint64_t cycle_wait = kMaxCycleWaitSecs;
    const bool metered = co_await runtime::run_blocking([&] {
      return loop->options.metered ? loop->options.metered(*loop->db)
                                   : should_pause_auto_sync(*loop->db);
    });
    if (!metered) {
      for (const auto& pair : pairs) {
        ++visited;
        const std::uint64_t interval = effective_interval_secs(pair.sync_interval_seconds, global);
        // A pair seen for the first time has no previous interval and keeps its last run, such as
        // the one recorded at start-up. A change from 300 to 60 drops the last run, so the old
        // timer does not carry over.
        if (auto prev = previous.find(pair.id);
            prev != previous.end() && prev->second != interval) {
          QV_INFO(
              kTarget,
              "Scheduler detected interval change for pair {} ({}s \u2192 {}s), resetting timer",
              pair.id, prev->second, interval);
          loop->state->forget_run(pair.id);
        }
        previous[pair.id] = interval;
        loop->state->set_interval(pair.id, interval);

        const DueCheck due =
            due_check(loop->state->last_run(pair.id), interval, now, loop->second());
        if (!due.due) {
          cycle_wait = std::min(cycle_wait, due.wait_secs);
          continue;
        }
        // A busy pair stays due and gets no new last run; the shorter wait brings it up again
        // soon.
        if (co_await busy_pair(loop, pair.id)) {
          cycle_wait = std::min(cycle_wait, kBusyPairWaitSecs);
          continue;
        }
        co_await trigger(loop, pair);
        cycle_wait = std::min(cycle_wait, interval);
      }
    }
    telemetry::perf_event(fmt::format("scheduler.tick (checked {} pairs)", visited), tick_start);
    QV_DEBUG(kTarget, "Scheduler sleeping for {}",
             telemetry::format_duration(std::chrono::seconds(cycle_wait)));

    if (co_await wait_or_wake(loop, cycle_wait)) {
      co_await runtime::sleep_for(loop->options.timing.wake_settle);
      relist = true;
    }
  }
}

}  // namespace

// The returned callable is a coroutine lambda that reads its captures while running, so it has to
// outlive each task it returns; the Loop keeps it in its options.
BusyProbe worker_busy_probe(std::shared_ptr<sidecar::RcClient> rc,
                            std::optional<std::filesystem::path> data_dir) {
  return [rc = std::move(rc), data_dir = std::move(data_dir)]() -> runtime::Task<bool> {
    co_return co_await runtime::run_blocking([&] {
      if (data_dir) {
        auto held = platform::pair_lock::any_held(*data_dir);
        // A lock check that fails counts as busy, so the worker is left running when in doubt. A
        // failed stats call further down counts as not busy.
        if (!held || *held) return true;
      }
      if (!rc) return false;
      auto stats = rc->core_stats(std::nullopt);
      return stats && stats->transferring && !stats->transferring->empty();
    });
  };
}

Scheduler::Scheduler(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}

Scheduler::~Scheduler() { stop(); }

std::shared_ptr<Scheduler> Scheduler::start(std::shared_ptr<app::AppHandle> app,
                                            std::shared_ptr<db::DbPool> db,
                                            std::shared_ptr<SharedOrchestrator> orchestrator,
                                            std::shared_ptr<SharedSidecar> sidecar,
                                            SchedulerOptions options) {
  auto loop = std::make_shared<Loop>();
  loop->app = app;
  loop->db = std::move(db);
  loop->orchestrator = std::move(orchestrator);
  loop->sidecar = std::move(sidecar);
  // Copied out before `options` is moved; from here on `set_run` changes this copy, and the one in
  // the options is not used.
  loop->run = options.run;
  loop->options = std::move(options);
  auto [tx, rx] = runtime::make_channel<bool>(1);
  loop->wake_tx = std::move(tx);
  loop->wake_rx = std::move(rx);

  app->manage(loop->state);
  std::shared_ptr<Scheduler> scheduler(new Scheduler(loop));
  std::weak_ptr<Loop> weak = loop;
  for (const char* event : {"activity:changed", "settings:changed"}) {
    // A full channel already holds a wake that will cause a new listing, so the failed send loses
    // nothing.
    loop->listeners.push_back(app->listen(event, [weak](const nlohmann::json& /*payload*/) {
      if (auto l = weak.lock()) (void)l->wake_tx.try_send(true);
    }));
  }
  loop->loop_running.store(true);
  runtime::spawn(run_loop(loop), "scheduler");
  return scheduler;
}

void Scheduler::wake() { (void)loop_->wake_tx.try_send(true); }

void Scheduler::stop() {
  // The exchange lets only the first call through, so the destructor may follow an explicit stop.
  // Nothing here waits for the coroutine or for runs already spawned.
  if (loop_->stopped.exchange(true)) return;
  if (auto app = loop_->app.lock()) {
    for (const auto id : loop_->listeners) app->unlisten(id);
  }
  loop_->wake_tx.close();
}

bool Scheduler::running() const { return loop_->loop_running.load(); }

std::uint64_t Scheduler::cycles() const { return loop_->cycles.load(); }

std::size_t Scheduler::runs_in_progress() const {
  std::lock_guard lock(loop_->runs_mutex);
  return loop_->runs.size();
}

// Takes effect with the next trigger; a run already spawned has its own copy.
void Scheduler::set_run(RunFn run) {
  std::lock_guard lock(loop_->run_mutex);
  loop_->run = std::move(run);
}

const std::shared_ptr<SyncSchedulerState>& Scheduler::state() const { return loop_->state; }

std::optional<SchedulerTime> Scheduler::last_trigger() const {
  std::lock_guard lock(loop_->trigger_mutex);
  return loop_->last_trigger;
}

}  // namespace quorvane::watcher::scheduler
