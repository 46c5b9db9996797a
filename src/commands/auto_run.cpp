/*
 * Syncs a pair without the user asking, after a file change or when the scheduler finds it due.
 * Both entry points lead to run_common, which gets the rclone worker running, previews the pair,
 * stops if nothing changed or the deletion guard tripped, and otherwise runs the batch and reports
 * failure or recovery. A constant Trigger holds the texts and the switch in which the two differ.
 * The make_ functions wrap the entry points as hooks that turn a weak application reference into a
 * strong one for the length of a run.
 */
#include "commands/auto_run.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "commands/sync_activity.h"
#include "commands/sync_batch_run.h"
#include "db/db_pool.h"
#include "runtime/runtime.h"
#include "sync_engine/orchestrator.h"
#include "telemetry/log.h"
#include "telemetry/telemetry.h"
#include "watcher/metered_gate.h"
#include "watcher/scheduler_timing.h"

namespace quorvane::commands::sync {
namespace {

constexpr std::string_view kWatcherTarget = "quorvane_lib::sync_engine::watcher";
constexpr std::string_view kSchedulerTarget = "quorvane_lib::sync_engine::scheduler";

// Where the two runs differ, apart from their first steps.
struct Trigger {
  // More than a label: a watcher run records no rest, hands the watcher to the batch and looks up
  // the pair's label itself, while a scheduled run passes on the preview's resolved location.
  bool from_watcher = false;
  std::string_view target;
  std::string_view conflict_title;
  // Most of the log texts are fmt patterns used through fmt::runtime, so the compiler does not
  // check their placeholders. The pair id comes first, then the error if there is one;
  // pending_conflicts_log takes the count before the id, and no_changes_log is printed as it
  // stands.
  std::string_view start_failed_log;
  std::string_view start_failed_perf;
  std::string_view preview_failed_log;
  std::string_view pending_conflicts_log;
  std::string_view no_changes_log;
  std::string_view blocked_log;
  std::string_view blocked_perf;
  std::string_view already_syncing_log;
};

// Initialised by position: the order must follow the fields of Trigger, and two swapped texts
// would still compile.
constexpr Trigger kWatcherTrigger{
    true,
    kWatcherTarget,
    kWatcherConflictTitle,
    "Failed to start rclone for watcher-triggered sync {}: {}",
    "watcher.auto_sync_trigger (rclone start failed)",
    "Auto-sync failed for pair {}: {}",
    "Auto-sync: {} conflict(s) still pending resolution for pair {}",
    "Auto-sync: no changes detected",
    "Auto-sync blocked by deletion guard for pair {}",
    "watcher.auto_sync_trigger (blocked)",
    "Watcher auto-sync skipped for pair {} \u2014 already syncing",
};

constexpr Trigger kSchedulerTrigger{
    false,
    kSchedulerTarget,
    kPeriodicConflictTitle,
    "Failed to start rclone for sync pair {}: {}",
    "scheduler.sync_pair (rclone start failed)",
    "Periodic auto-sync failed for pair {}: {}",
    "Periodic auto-sync: {} conflict(s) still pending resolution for pair {}",
    "Periodic auto-sync: no changes detected",
    "Periodic auto-sync blocked by deletion guard for pair {}",
    "scheduler.sync_pair (blocked)",
    "Periodic auto-sync skipped for pair {} \u2014 already syncing, will retry next cycle",
};

// The pair has been dealt with for this interval: it rests.
void record_rest(const AutoRunServices& s, const Trigger& trigger, const std::string& pair_id) {
  // Does nothing for a watcher run or without scheduler state, so callers need not test for
  // either.
  if (!trigger.from_watcher && s.scheduler) s.scheduler->record_run(pair_id);
}

// Appears in activity titles, as in "Auto-sync (periodic) failed", and in the AutoFailure.
std::string_view trigger_name(const Trigger& trigger) {
  return trigger.from_watcher ? "file-change" : "periodic";
}

// Returns quietly when there is no failure store or no application to report to. The lambda may
// capture by reference because the co_await keeps this frame, and `failure` in it, alive until the
// blocking work is done.
runtime::Task<void> report_failure(const AutoRunServices& s, AutoFailure failure) {
  if (!s.failing || !s.app) co_return;
  co_await runtime::run_blocking(
      [&] { report_auto_failure(*s.app, s.app, *s.db, *s.failing, failure); });
}

runtime::Task<void> report_recovery(const AutoRunServices& s, const std::string& pair_id) {
  // Asking contains() first spares a pair that was not failing the trip through run_blocking.
  if (!s.failing || !s.app || !s.failing->contains(pair_id)) co_return;
  co_await runtime::run_blocking([&] { report_auto_recovery(*s.app, *s.db, *s.failing, pair_id); });
}

// Steps shared by both runs, from the worker check to the report.
runtime::Task<AutoRunOutcome> run_common(const AutoRunServices& s, const Trigger& trigger,
                                         const std::string& pair_id,
                                         std::optional<std::string> path,
                                         std::optional<std::string> label,
                                         telemetry::PerfStart started) {
  // Counted from before the worker check, so that the idle stop cannot end
  // the worker between the check and the preview.
  watcher::WorkerUse use = s.scheduler ? s.scheduler->use_worker() : watcher::WorkerUse{};

  // A failed start records no rest, so a scheduled pair stays due and can be tried again.
  if (auto running = co_await ensure_sidecar_running(*s.sidecar); !running) {
    QV_ERROR(trigger.target, fmt::runtime(trigger.start_failed_log), pair_id,
             running.error().to_string());
    telemetry::perf_event(trigger.start_failed_perf, started);
    AutoFailure failure{pair_id, trigger_name(trigger), running.error().to_string(), label};
    co_await report_failure(s, std::move(failure));
    co_return AutoRunOutcome::RcloneStartFailed;
  }

  // Kept as a local until the coroutine ends, so this read access spans both the preview and the
  // batch.
  auto orchestrator = co_await s.orchestrator->read();
  // A watcher run passes the changed path, if it has one; a scheduled run passes none.
  auto previewed = co_await orchestrator->preview_sync(pair_id, std::move(path));
  if (!previewed) {
    const std::string text = previewed.error().to_string();
    QV_ERROR(trigger.target, fmt::runtime(trigger.preview_failed_log), pair_id, text);
    // Nobody watches an automatic run: a folder that looks unmounted must be
    // seen in the activity log, where the user can go and confirm it.
    const bool refused = text.find(sync_engine::kEmptyRootRefusal) != std::string::npos;
    if (refused) {
      co_await runtime::run_blocking([&] {
        insert_activity(*s.db, kLevelWarning, kCategorySync, pair_naming(*s.db, pair_id).account_id,
                        pair_id, fmt::format("Auto-sync ({}) failed", trigger_name(trigger)), text);
      });
      // Like a tripped guard, the refusal stands until the user acts: asked
      // again every tick it would only fill the log.
      record_rest(s, trigger, pair_id);
      // Comes after record_rest because the event wakes the scheduler, which must find the pair
      // resting.
      emit_activity_changed(*s.app, kSourceSyncStartAutoError);
    }
    // A pause is the user's own doing, not a failure.
    if (previewed.error().kind() != sync_engine::SyncError::Kind::Paused) {
      AutoFailure failure{pair_id, trigger_name(trigger), text, label};
      // A refusal already has its entry from above; a second one would show the same failure
      // twice.
      failure.write_entry = !refused;
      co_await report_failure(s, std::move(failure));
    }
    if (trigger.from_watcher) telemetry::perf_event("watcher.auto_sync_trigger (error)", started);
    co_return AutoRunOutcome::PreviewFailed;
  }
  const sync_engine::SyncPreview& preview = *previewed;
  const std::uint64_t conflict_count = preview.conflicts.size();

  // Only new_conflicts leads to a notice, whereas conflict_count covers the whole conflicts list,
  // so conflicts still waiting are counted without being announced again.
  if (!preview.new_conflicts.empty()) {
    co_await runtime::run_blocking([&] {
      notify_conflicts(s.app, *s.db, pair_id, preview, trigger.conflict_title,
                       kSourceAutoSyncConflict);
    });
  }

  const std::uint64_t changes =
      preview.total_creates + preview.total_updates + preview.total_deletes;
  // Conflicts are not changes: with no creates, updates or deletes and 3 conflicts, `changes` is
  // 0, the log tells of 3 pending, and no batch runs.
  if (changes == 0) {
    if (conflict_count > 0) {
      QV_INFO(trigger.target, fmt::runtime(trigger.pending_conflicts_log), conflict_count, pair_id);
    } else {
      QV_INFO(trigger.target, "{}", trigger.no_changes_log);
    }
    // A preview without changes counts as a good run: the pair rests and an earlier failure is
    // cleared.
    record_rest(s, trigger, pair_id);
    co_await report_recovery(s, pair_id);
    co_return AutoRunOutcome::NoChanges;
  }

  // Neither failure nor recovery is reported on this path, so the pair's failing state stays as it
  // was.
  if (preview.deletion_guard_triggered) {
    QV_ERROR(trigger.target, fmt::runtime(trigger.blocked_log), pair_id);
    // Recorded before the event: the event wakes the scheduler, which must
    // find the pair resting rather than preview it straight away again.
    record_rest(s, trigger, pair_id);
    emit_activity_changed(*s.app, kSourceAutoSyncBlocked);
    telemetry::perf_event(trigger.blocked_perf, started);
    co_return AutoRunOutcome::Blocked;
  }

  BatchRunRequest request;
  request.app = s.app;
  request.db = s.db;
  request.batch_id = preview.batch_id;
  request.pair_id = pair_id;
  if (!trigger.from_watcher) {
    // A scheduled batch gets the very locations the preview resolved; for a watcher run the field
    // is left unset.
    request.location = sync_engine::ResolvedLocation{
        preview.remote_fs, preview.resolved_remote_path, preview.resolved_local_path};
  }
  request.progress = make_progress_emitter(s.app, preview.batch_id, pair_id);
  request.lock_dir = s.lock_dir;
  if (trigger.from_watcher) {
    // The services hold the watcher weakly, so this may be null if it has gone in the meantime.
    request.watcher = s.watcher.lock();
    request.suppress_at_start = true;
    // auto_sync_trigger passes no label, so it is read here, once a batch is really about to run;
    // the failures reported earlier in a watcher run carry none.
    label = co_await runtime::run_blocking([&] { return pair_label(*s.db, pair_id); });
  }
  // Meeting a sync already under way is ordinary for an automatic run; it is just logged below in
  // the trigger's own words.
  request.report_already_syncing = false;
  request.files_changed = changes;
  request.conflict_count = conflict_count;
  request.label = std::move(label);
  if (!trigger.from_watcher && s.scheduler) {
    // Tied to success instead of calling record_rest here, so a batch that fails or is turned away
    // does not use up the interval. State and id are captured by value because the callback
    // travels with the request.
    request.on_success = [scheduler = s.scheduler, pair_id] { scheduler->record_run(pair_id); };
  }

  const BatchRunResult result = co_await run_batch(*orchestrator, std::move(request));
  // The batch may have made the pair's folder.
  if (auto watcher = s.watcher.lock()) {
    co_await runtime::run_blocking([&] { watcher->watch_pending(); });
  }
  AutoRunOutcome outcome = AutoRunOutcome::Succeeded;
  // Tested before succeeded(): a run turned away because the pair is already syncing says nothing
  // about its health, so it is reported neither as a failure nor as a recovery.
  if (result.already_syncing()) {
    QV_INFO(trigger.target, fmt::runtime(trigger.already_syncing_log), pair_id);
    outcome = AutoRunOutcome::AlreadySyncing;
  } else if (!result.succeeded()) {
    outcome = AutoRunOutcome::Failed;
    // The batch run has written, sent and emitted its own report.
    AutoFailure failure{pair_id, trigger_name(trigger), result.error->to_string(), std::nullopt};
    failure.write_entry = false;
    failure.announce = false;
    co_await report_failure(s, std::move(failure));
  } else {
    co_await report_recovery(s, pair_id);
  }
  if (trigger.from_watcher) telemetry::perf_event("watcher.auto_sync_trigger", started);
  co_return outcome;
}

}  // namespace

// Takes its arguments by value, since a coroutine can outlive the caller's variables. run_common
// can then take references, because this frame awaits it to the end.
runtime::Task<AutoRunOutcome> auto_sync_trigger(AutoRunServices services, std::string pair_id,
                                                std::optional<std::string> changed_path) {
  // Asked before the timer and the worker start, so a skipped run costs neither. A `metered`
  // function in the services replaces the default check.
  const bool pause = co_await runtime::run_blocking([&] {
    return services.metered ? services.metered(*services.db)
                            : watcher::should_pause_auto_sync(*services.db);
  });
  if (pause) {
    QV_INFO(kWatcherTarget, "Watcher auto-sync for pair {} skipped: metered connection", pair_id);
    co_return AutoRunOutcome::MeteredSkip;
  }
  const telemetry::PerfStart started = telemetry::perf_start();
  QV_INFO(kWatcherTarget, "Auto-sync triggered for pair {}", pair_id);
  co_return co_await run_common(services, kWatcherTrigger, pair_id, std::move(changed_path),
                                std::nullopt, started);
}

runtime::Task<AutoRunOutcome> sync_pair(AutoRunServices services,
                                        watcher::scheduler::ScheduledRun run) {
  const telemetry::PerfStart started = telemetry::perf_start();
  if (started) QV_INFO("perf", "scheduler.sync_pair_start: pair_id={}", run.pair_id);
  // State delivered with the run takes precedence, so the worker use and the recorded run count
  // for the scheduler that started it.
  if (run.state) services.scheduler = run.state;
  co_return co_await run_common(services, kSchedulerTrigger, run.pair_id, std::nullopt,
                                std::move(run.label), started);
}

namespace {

// Each run gets its own copy of the services in its frame, so a run
// outlives any replacement of its hook.
runtime::Task<void> no_run() { co_return; }

// Drops the outcome, because the hook's type returns nothing.
runtime::Task<void> watcher_run(AutoRunServices services, std::string pair_id,
                                std::optional<std::string> path) {
  (void)co_await auto_sync_trigger(std::move(services), std::move(pair_id), std::move(path));
}

runtime::Task<void> scheduler_run(AutoRunServices services, watcher::scheduler::ScheduledRun run) {
  (void)co_await sync_pair(std::move(services), std::move(run));
}

}  // namespace

// The hooks are kept by the watcher and the scheduler, which the
// application keeps: they hold the application weakly, and a run that
// starts after it is gone does nothing.
watcher::RunPairFn make_watcher_run(AutoRunServices services) {
  // The strong reference is cleared before the services move into the lambda; otherwise the hook
  // would keep alive the application that keeps it, and neither would be freed.
  std::weak_ptr<app::AppHandle> weak_app = services.app;
  services.app.reset();
  // The lambda is no coroutine itself: it passes its copy on by value, so the running task does
  // not refer back to the captures.
  return [weak_app, services = std::move(services)](
             std::string pair_id, std::optional<std::string> path) -> runtime::Task<void> {
    // Copied rather than moved, as the captured services must serve the next call too.
    AutoRunServices run = services;
    // Held in the run's own copy, this keeps the application alive until the run has finished.
    run.app = weak_app.lock();
    if (!run.app) return no_run();
    return watcher_run(std::move(run), std::move(pair_id), std::move(path));
  };
}

watcher::scheduler::RunFn make_scheduler_run(AutoRunServices services) {
  // Cleared before the capture for the same reason as in make_watcher_run.
  std::weak_ptr<app::AppHandle> weak_app = services.app;
  services.app.reset();
  return [weak_app, services = std::move(services)](
             watcher::scheduler::ScheduledRun scheduled) -> runtime::Task<void> {
    // Each scheduled run likewise gets its own copy, with the application locked for its duration.
    AutoRunServices run = services;
    run.app = weak_app.lock();
    if (!run.app) return no_run();
    return scheduler_run(std::move(run), std::move(scheduled));
  };
}

}  // namespace quorvane::commands::sync
