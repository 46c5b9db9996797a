#pragma once
// One create, update or rename of a batch: an upload, a download, a remote
// move or a local rename, with the version of a local file it replaces and
// the file's baseline read right after it.
//
// Downloads never write the real name: rclone writes a local destination in
// place, so a worker that dies mid-transfer would leave a truncated file that
// the next sync uploads over the good copy. A download goes to a sibling
// temp name (which the scan, the watcher and the ignore rules skip), its size
// is checked against the remote object, and only then is it renamed into
// place. Uploads likewise go to a temp name on the remote and are moved into
// place there. Temp files a killed batch leaves go with the pair's next batch
// (leftover_temps.h).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "db/records.h"
#include "platform/beneath.h"
#include "runtime/task.h"
#include "sync_engine/baseline.h"
#include "sync_engine/conflict_losers.h"
#include "sync_engine/errors.h"
#include "sync_engine/progress.h"
#include "sync_engine/remote_jobs.h"

namespace quorvane::db {
class DbPool;
}

namespace quorvane::sync_engine {

// Everything the operations of one batch share.
struct FileOperationContext {
  orchestrator::JobRunner runner;
  BaselineContext baseline;  // also names the remote fs and both folders
  const db::DbPool* db = nullptr;
  std::filesystem::path trash_root;
  ProgressCallback progress;
  std::uint64_t total_bytes = 0;
  bool versioning = false;
  std::uint32_t versions_to_keep = 5;
  // Tells and notes the losing sides of conflicts; none keeps only versions.
  std::shared_ptr<ConflictLosers> losers;
};

struct FileOperationOutcome {
  std::string operation_id;
  std::string source_path;
  std::optional<SyncError> error;  // absent when the operation completed
  // Set with the error when the cloud file at the target changed after the
  // preview: it was kept and the path is held as a conflict.
  bool held_as_conflict = false;
  // The file's baseline, when it completed and could be confirmed.
  std::optional<db::FileMetadata> baseline;
};

namespace orchestrator {

// "<folder>/.quorvane-part-<operation id>" beside the target.
[[nodiscard]] std::filesystem::path download_temp_path(const std::filesystem::path& target,
                                                       std::string_view operation_id);

// Moves the finished download `temp` (in the open folder `from_dir`, on the
// target's file system) to the new file `target`, replacing no file and no
// folder with content that appeared there after the preview. Blocking.
[[nodiscard]] Result<void, SyncError> place_new_download(int from_dir, const std::string& temp,
                                                         const platform::EntryAt& target,
                                                         std::string_view target_path);

// Whether the local file `target` changed after the batch was planned at
// `planned_at` (its inode change time is later): an update must not replace
// it. Blocking.
[[nodiscard]] bool changed_after_plan(const platform::EntryAt& target, std::string_view planned_at);

// Keeps the local file `file` that `op` is about to replace in the version
// history, when the pair keeps versions or the file holds an edit that lost
// a conflict; notes the version on the operation's row. Blocking.
[[nodiscard]] Result<void, SyncError> version_local_file(const FileOperationContext& ctx,
                                                         const db::SyncOperation& op,
                                                         const platform::EntryAt& file);

// Carries out one operation that is not a delete. An upload or a remote
// move first checks its remote target against `planned_target` (what the
// preview saw there; a create without one expects nothing there) and
// replaces nothing the preview did not see (remote_target_check.h). Never
// throws.
[[nodiscard]] runtime::Task<FileOperationOutcome> run_file_operation(
    const FileOperationContext& context, const db::SyncOperation& operation,
    std::optional<std::string> planned_mod_time,
    std::optional<db::PlannedRemoteTarget> planned_target = std::nullopt);

}  // namespace orchestrator
}  // namespace quorvane::sync_engine
