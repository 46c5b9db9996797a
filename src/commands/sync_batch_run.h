#pragma once
// Running one stored batch and reporting its outcome: the one road every
// executor takes (the page's sync_execute task, the watcher's and the
// scheduler's automatic runs, the terminal client).
//
//   auto orch = co_await shared_orchestrator->read();   // held by the caller
//   sync::BatchRunRequest request;
//   request.app = app;                 // make_headless_app() in the terminal client
//   request.db = db;
//   request.batch_id = preview.batch_id;
//   request.pair_id = preview.sync_pair_id;
//   request.lock_dir = sync::lock_dir_from_state(*app);   // the app data folder
//   auto result = co_await sync::run_batch(*orch, std::move(request));
//
// What run_batch does, in this order:
//   1. emits "sync:start" {batchId} (emit_start), then suppresses the pair in
//      the watcher (watcher && suppress_at_start);
//   2. the execution step: the pause check ("Sync is paused"); the batch's
//      rows ("Journal error: {}", "Not found: Empty batch"); only its
//      "planned" rows go on (none left: "Not found: Batch {} has no planned
//      operations..."); the active-sync claim on the first row's pair
//      ("Sync pair {} is already syncing"); the per-pair lock shared with
//      other processes (held elsewhere: "already syncing" too); the sleep
//      inhibitor; Orchestrator::execute_batch with the progress callback;
//   3. releases the sleep inhibitor, the pair lock and the claim as soon as
//      the batch ends;
//   4. reloads the rows and builds the summary (filesChanged, fileNames,
//      action, provider, accountName, conflictCount, the pair label);
//   5. waits settle_delay, then lifts the watcher suppression (watcher set);
//   6. reports: action records (action_name set), "sync:error" {batchId,
//      syncPairId, error} or "sync:complete" {batchId, syncPairId, filesChanged, provider,
//      accountName, fileNames, action, conflictCount} (emit_outcome), and the
//      "Sync failed" or completion notification (notify; the completion one
//      only without unresolved conflicts). An "already syncing" outcome is
//      reported only when report_already_syncing is set.
// Every outcome passes through steps 4 to 6. The caller holds the
// orchestrator's read lock for the whole call. Never fails: the outcome is
// in the result.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pair_lock.h"
#include "runtime/task.h"
#include "sync_engine/errors.h"
#include "sync_engine/execute.h"
#include "sync_engine/progress.h"

namespace quorvane::app {
class AppHandle;
}
namespace quorvane::db {
class DbPool;
}
namespace quorvane::sync_engine {
class Orchestrator;
}
namespace quorvane::watcher {
class FileWatcher;
}

namespace quorvane::commands::sync {

inline constexpr std::string_view kLogTarget = "quorvane_lib::commands::sync";

// The page's executions report this long after their batch ended, so the
// watcher has seen the batch's own local changes before it listens again.
inline constexpr std::chrono::milliseconds kCompletionSettleDelay{3000};
// How many changed file names the completion carries.
inline constexpr std::size_t kCompletionFileNames = 2;

inline constexpr std::string_view kSyncStartEvent = "sync:start";
inline constexpr std::string_view kSyncCompleteEvent = "sync:complete";
inline constexpr std::string_view kSyncErrorEvent = "sync:error";
inline constexpr std::string_view kSyncProgressEvent = "sync:progress";

inline constexpr std::string_view kEmptyBatchText = "Empty batch";
// "Batch {} has no planned operations (already executed, failed or rolled back)"
[[nodiscard]] std::string no_planned_rows_text(std::string_view batch_id);

// Where the per-pair lock files live (the application data folder). The
// start-up may register one as managed state; lock_dir_from_state falls back
// to paths::app_data_dir().
struct BatchLockDir {
  std::filesystem::path data_dir;
};
// Empty when neither is known; run_batch then refuses to run.
[[nodiscard]] std::filesystem::path lock_dir_from_state(app::AppHandle& app);

struct BatchRunRequest {
  // Events, notifications, managed state. The terminal client passes a
  // headless application: its events reach native listeners only.
  std::shared_ptr<app::AppHandle> app;
  std::shared_ptr<db::DbPool> db;
  std::string batch_id;
  // The caller's pair: the label, the watcher suppression and the conflict
  // count use it. The claim and the lock use the first row's pair id, which
  // is the same for every batch the preview stores.
  std::string pair_id;
  // The preview's location when the caller holds it; derived by the engine otherwise.
  std::optional<sync_engine::ResolvedLocation> location;
  // Null: "sync:progress" without syncPairId (make_progress_emitter).
  sync_engine::ProgressCallback progress;
  // The per-pair lock's folder (lock_dir_from_state). Required: an empty
  // path or a lock that cannot be taken fails the run before anything moves.
  std::filesystem::path lock_dir;
  // The pair's lock when the caller took it at the preview: run under it
  // instead of giving it up and taking it again, which would leave a moment
  // in which start-up recovery takes the planned batch for a crashed one.
  std::shared_ptr<platform::pair_lock::PairLock> held_lock;

  // Lifted after settle_delay whenever set. suppress_at_start: suppress right
  // after "sync:start" (automatic runs); false when the caller suppressed
  // before starting the task (sync_execute).
  std::shared_ptr<watcher::FileWatcher> watcher;
  bool suppress_at_start = false;

  bool emit_start = true;
  bool emit_outcome = true;
  bool notify = true;
  // Automatic runs stay silent when another sync holds the pair.
  bool report_already_syncing = true;
  std::chrono::milliseconds settle_delay{0};
  // Action records written by the run ("sync_execute"); none when absent.
  std::optional<std::string> action_name;

  // Overrides of summary values (automatic runs take them from their preview).
  std::optional<std::uint64_t> files_changed;
  std::optional<std::uint64_t> conflict_count;
  std::optional<std::string> label;
  // How many deletions the user let through a tripped deletion guard.
  std::optional<std::uint64_t> confirmed_deletions;
  // Called after a successful execution, before "sync:complete" (the
  // scheduler records the pair's run time here).
  std::function<void()> on_success;
};

// The values the completion reports, built for every outcome.
struct BatchRunSummary {
  std::string pair_id;  // the first row's pair id, else the request's
  std::string label;
  std::uint64_t files_changed = 0;
  std::vector<std::string> file_names;
  std::string action;
  std::string provider;
  std::string account_name;
  std::uint64_t conflict_count = 0;
};

struct BatchRunResult {
  std::optional<sync_engine::SyncError> error;  // absent on success
  BatchRunSummary summary;
  [[nodiscard]] bool succeeded() const { return !error.has_value(); }
  [[nodiscard]] bool already_syncing() const {
    return error && error->kind() == sync_engine::SyncError::Kind::AlreadySyncing;
  }
};

// See the top of this file.
[[nodiscard]] runtime::Task<BatchRunResult> run_batch(const sync_engine::Orchestrator& orchestrator,
                                                      BatchRunRequest request);

// "sync:progress" for every sample: batchId, [syncPairId,] currentFile,
// direction, fileCompleted, fileTotal, completed, total, speed (null when not
// finite). The page's executions leave the pair id out; the automatic runs
// give it. Thread-safe; emission failures are ignored.
[[nodiscard]] sync_engine::ProgressCallback make_progress_emitter(
    std::shared_ptr<app::AppHandle> app, std::string batch_id,
    std::optional<std::string> pair_id = std::nullopt);

}  // namespace quorvane::commands::sync
