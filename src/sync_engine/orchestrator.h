#pragma once
// The sync coordinator. One instance is built at start-up and shared by every
// command and background task (the terminal client builds a private one). It
// holds the services the engine needs, the global pause flag, the set of
// pairs that are syncing now and an optional handle on the tray icon.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "runtime/rw_lock.h"
#include "runtime/task.h"
#include "safety/trash_root.h"
#include "sync_engine/active_guard.h"
#include "sync_engine/errors.h"
#include "sync_engine/execute.h"
#include "sync_engine/execution_options.h"
#include "sync_engine/journal.h"
#include "sync_engine/preview.h"
#include "sync_engine/progress.h"
#include "sync_engine/remote_listing.h"
#include "sync_engine/root_check.h"
#include "sync_engine/tuning.h"

namespace quorvane::db {
class DbPool;
struct SyncOperation;
}  // namespace quorvane::db
namespace quorvane::runtime {
class DataPool;
}
namespace quorvane::sidecar {
class RcClient;
}

namespace quorvane::sync_engine {

// The archive root, shared with the safety commands.
using TrashRoot = safety::TrashRoot;

// Seams and timings; the defaults are the production ones.
struct OrchestratorOptions {
  // Whether the machine runs on battery; the process-wide power probe when empty.
  BatteryProbe on_battery;
  // The hashing pool; the program's data-parallel pool when null.
  runtime::DataPool* hash_pool = nullptr;
  ExecutionOptions execution;
  // The device of a pair's local folder; stat(2) when empty.
  RootDeviceProbe root_device;
  // Told the new value each time the global pause is set (the tray shows it).
  std::function<void(bool paused)> on_pause_set;
};

class Orchestrator {
 public:
  Orchestrator(std::shared_ptr<db::DbPool> db, std::shared_ptr<sidecar::RcClient> rc,
               TrashRoot trash_root, TrayHandle tray = nullptr, OrchestratorOptions options = {});

  [[nodiscard]] runtime::Task<bool> is_paused() const;
  runtime::Task<void> pause() const;
  runtime::Task<void> resume() const;
  // Restores a persisted pause at start-up.
  runtime::Task<void> set_paused(bool paused) const;

  // The ids of the pairs syncing now, in no particular order.
  [[nodiscard]] std::vector<std::string> active_pairs() const;

  // The claim on a pair, or nothing when it is syncing already (the tray is
  // then left alone).
  [[nodiscard]] std::optional<ActiveSyncGuard> try_begin_sync(std::string pair_id) const;

  // Plans one sync of a pair, optionally limited to a path inside it: stores
  // its conflicts and, unless the deletion guard trips, its operations as a
  // new batch. A root that looks unmounted or emptied while the pair has
  // synced files is refused unless `confirm_empty_root` says the user
  // confirmed it. `confirmed_deletions`: how many deletions the user let
  // through the tripped guard.
  [[nodiscard]] runtime::Task<Result<SyncPreview, SyncError>> preview_sync(
      std::string pair_id, std::optional<std::string> path, bool confirm_empty_root = false,
      std::optional<std::uint64_t> confirmed_deletions = std::nullopt) const;

  // Runs the batch's "planned" rows: the deletion guard again, the delete
  // pass, then the copies, moves and renames in parallel, then the baseline
  // and the summary. `location` is the preview's when the caller holds it.
  // The caller holds the pair's ActiveSyncGuard for the whole call.
  [[nodiscard]] runtime::Task<Result<void, SyncError>> execute_batch(
      std::optional<ResolvedLocation> location, std::string batch_id,
      std::vector<db::SyncOperation> operations, std::string pair_id, ProgressCallback progress,
      std::optional<std::uint64_t> confirmed_deletions = std::nullopt) const;

  // Whether a pair's remote path names one file; a failed stat, no item or a
  // folder means a folder pair. Never fails.
  [[nodiscard]] static runtime::Task<SingleFileResolution> resolve_single_file_pair(
      const sidecar::RcClient& rc, std::string remote_fs, std::string remote_path,
      std::string local_path, TransferTuning tuning);

  [[nodiscard]] const std::shared_ptr<db::DbPool>& db() const { return db_; }
  [[nodiscard]] const std::shared_ptr<sidecar::RcClient>& rc() const { return rc_; }
  [[nodiscard]] const BatchJournal& journal() const { return journal_; }
  [[nodiscard]] const TrashRoot& trash_root() const { return trash_root_; }
  [[nodiscard]] const TrayHandle& tray() const { return tray_; }
  [[nodiscard]] const OrchestratorOptions& options() const { return options_; }

 private:
  std::shared_ptr<db::DbPool> db_;
  std::shared_ptr<sidecar::RcClient> rc_;
  BatchJournal journal_;
  TrashRoot trash_root_;
  std::shared_ptr<runtime::AsyncRwLocked<bool>> paused_;
  std::shared_ptr<ActiveSet> active_;
  TrayHandle tray_;
  OrchestratorOptions options_;
};

}  // namespace quorvane::sync_engine
