#pragma once
// The automatic sync run: one pair synced without the user, after its local
// changes settled (the folder watcher's debounce) or because it is due (the
// periodic scheduler). Both follow one road: make sure the rclone worker
// runs, preview the pair, decide from the preview whether there is anything
// to do and whether it may be done (conflicts are reported, a tripped
// deletion guard stops the run), then execute the stored batch through
// run_batch and report it like a manual execution.
//
// Start-up plugs the two runs in:
//   watcher->set_run_pair(sync::make_watcher_run(services));
//   scheduler options.run = sync::make_scheduler_run(services);
//
// Every run counts itself in SyncSchedulerState (WorkerUse) from its
// worker check to its end, so the scheduler's idle stop never ends the
// worker under it. The scheduler's run records the pair's rest when it
// has finished the pair (executed, nothing to do, or blocked by the
// deletion guard); one that failed leaves the pair due.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/auto_run_failure.h"
#include "commands/sync_sidecar.h"
#include "runtime/task.h"
#include "watcher/file_watcher.h"
#include "watcher/scheduler.h"

namespace quorvane::app {
class AppHandle;
}
namespace quorvane::db {
class DbPool;
}

namespace quorvane::commands::sync {

// What the automatic runs work with; start-up fills it from the managed
// services.
struct AutoRunServices {
  std::shared_ptr<app::AppHandle> app;
  std::shared_ptr<db::DbPool> db;
  std::shared_ptr<SharedOrchestrator> orchestrator;
  std::shared_ptr<SharedSidecar> sidecar;
  // Where runs count themselves and the scheduler's runs record rests.
  std::shared_ptr<watcher::SyncSchedulerState> scheduler;
  // The watcher's runs silence it for their pair while the batch runs. Weak:
  // the watcher holds the run.
  std::weak_ptr<watcher::FileWatcher> watcher;
  // The per-pair lock folder (the application data folder).
  std::filesystem::path lock_dir;
  // The metered-network gate, blocking; the process-wide gate when empty.
  std::function<bool(const db::DbPool&)> metered;
  // Shared by the watcher's and the scheduler's runs, so a failing pair is
  // reported once whichever run meets it.
  std::shared_ptr<FailingPairs> failing = std::make_shared<FailingPairs>();
};

enum class AutoRunOutcome {
  MeteredSkip,  // watcher's run only
  RcloneStartFailed,
  PreviewFailed,  // the global pause included
  NoChanges,
  Blocked,  // the deletion guard tripped
  AlreadySyncing,
  Failed,
  Succeeded,
};

// The watcher's run of a pair whose debounce fired and was claimed:
// metered gate, then the common road with the debounce's changed path.
[[nodiscard]] runtime::Task<AutoRunOutcome> auto_sync_trigger(
    AutoRunServices services, std::string pair_id, std::optional<std::string> changed_path);

// The scheduler's run of a due pair: the whole pair, the preview's location
// handed to the execution, the pair's rest recorded.
[[nodiscard]] runtime::Task<AutoRunOutcome> sync_pair(AutoRunServices services,
                                                      watcher::scheduler::ScheduledRun run);

[[nodiscard]] watcher::RunPairFn make_watcher_run(AutoRunServices services);
[[nodiscard]] watcher::scheduler::RunFn make_scheduler_run(AutoRunServices services);

}  // namespace quorvane::commands::sync
