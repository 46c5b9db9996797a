#pragma once
// The periodic scheduler: one long-lived task that keeps every active pair
// in step on a timer, so that remote changes arrive without local ones. Each
// cycle it re-reads the pairs when asked to, starts the automatic run of
// every pair that is due and not syncing, and stops the rclone worker once
// no run has been started for a while and nothing uses it. It wakes early on
// every "activity:changed" and "settings:changed" event.
//
// The run itself is the sync commands' (it previews and executes like a
// manual sync); start-up hands it in as SchedulerOptions::run. The run
// records the pair's rest in SyncSchedulerState (record_run) when it has
// finished the pair: executed, nothing to do, or blocked by the deletion
// guard; a pair whose run failed stays due. A pair added while the loop runs
// rests one interval first: its first sync is the one its user starts.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/rw_lock.h"
#include "runtime/task.h"
#include "watcher/scheduler_state.h"
#include "watcher/scheduler_timing.h"

namespace quorvane::app {
class AppHandle;
}
namespace quorvane::db {
class DbPool;
}
namespace quorvane::sidecar {
class RcClient;
class SidecarManager;
}  // namespace quorvane::sidecar
namespace quorvane::sync_engine {
class Orchestrator;
}

namespace quorvane::watcher::scheduler {

using SharedOrchestrator = runtime::AsyncRwLocked<sync_engine::Orchestrator>;
using SharedSidecar = runtime::AsyncRwLocked<sidecar::SidecarManager>;

// One periodic run the scheduler starts.
struct ScheduledRun {
  std::string pair_id;
  // The pair's name in notifications (pair_label).
  std::string label;
  // Where the run counts itself (use_worker) and records the pair's rest.
  std::shared_ptr<SyncSchedulerState> state;
};
using RunFn = std::function<runtime::Task<void>(ScheduledRun run)>;

// True while the worker does work that no WorkerUse in this process stands
// for (a terminal client's sync, transfers still in flight).
using BusyProbe = std::function<runtime::Task<bool>()>;
// The metered-network gate; blocking, called on the blocking pool.
using MeteredCheck = std::function<bool(const db::DbPool& db)>;
using ClockFn = std::function<SchedulerTime()>;

struct SchedulerOptions {
  SchedulerTiming timing;
  // Without a run, due pairs are only logged.
  RunFn run;
  // Without a probe, only the in-process count holds off the idle stop.
  BusyProbe worker_busy;
  // The process-wide gate when empty.
  MeteredCheck metered;
  // steady_clock::now when empty.
  ClockFn now;
};

// Busy while rclone reports transfers in flight, or while a pair lock under
// `data_dir` is held (a batch of this or another process). A failed stats
// call counts as idle: a worker that does not answer is better restarted. A
// lock folder that cannot be read counts as busy.
[[nodiscard]] BusyProbe worker_busy_probe(std::shared_ptr<sidecar::RcClient> rc,
                                          std::optional<std::filesystem::path> data_dir);

class Scheduler {
 public:
  // Registers a new SyncSchedulerState as managed state, listens to
  // "activity:changed" and "settings:changed", and starts the loop.
  [[nodiscard]] static std::shared_ptr<Scheduler> start(
      std::shared_ptr<app::AppHandle> app, std::shared_ptr<db::DbPool> db,
      std::shared_ptr<SharedOrchestrator> orchestrator, std::shared_ptr<SharedSidecar> sidecar,
      SchedulerOptions options = {});

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  // Stops the loop.
  ~Scheduler();

  // Ends the loop's current wait; a wake while the loop is busy ends its
  // next wait at once. Any number of stored wakes count as one.
  void wake();
  // Ends the loop at its next wait; runs already started go on. For tests
  // and orderly exits.
  void stop();
  // Whether the loop task still runs.
  [[nodiscard]] bool running() const;
  // Cycles begun so far (each has made its idle-stop check).
  [[nodiscard]] std::uint64_t cycles() const;
  // Periodic runs triggered and not yet ended, counted from the trigger on
  // (a run may be queued before it begins).
  [[nodiscard]] std::size_t runs_in_progress() const;

  void set_run(RunFn run);

  [[nodiscard]] const std::shared_ptr<SyncSchedulerState>& state() const;
  // When the scheduler last started a run; cleared by an idle stop.
  [[nodiscard]] std::optional<SchedulerTime> last_trigger() const;

  struct Loop;

 private:
  explicit Scheduler(std::shared_ptr<Loop> loop);
  std::shared_ptr<Loop> loop_;
};

}  // namespace quorvane::watcher::scheduler
