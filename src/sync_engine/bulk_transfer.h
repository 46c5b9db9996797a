#pragma once
// The new and saved-again files of a batch copied in bulk: all uploads (or
// all downloads) in one rclone job instead of a copy, a move and a stat each.
//
// The job copies into the batch's staging folder on the receiving side
// (bulk_staging.h), never under a real name. A listing of that folder says
// which files landed whole, and each staged copy goes into place only when
// its source is still the file the plan saw and the copy is that file
// (bulk_acceptance.h). Then, as on the per-file path, nothing at a target is
// replaced unless it is what the preview saw there: an upload's targets are
// listed in one go and a cloud file written there since the preview is kept
// and its path held as a conflict; a new download is renamed into place
// locally, refusing any file or non-empty folder in the way, and a download
// over a local file replaces it only when it did not change since the plan,
// after the version of it the pair keeps. A cloud file an upload replaces
// that lost a conflict is kept in the version history first. A staged
// folder of nothing but new files cleared to go moves into place as it is
// (bulk_folders.h); the other uploads move in one job per top-level folder
// (server-side renames on the remotes that have them; a file at the top of
// the pair folder takes a call of its own), and one listing of the targets
// reads back what landed, for each file's baseline.
//
// A file that did not land or could not be placed this way is handed back to
// the per-file path, which retries it and reports it exactly as it always
// has.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"
#include "runtime/task.h"
#include "sync_engine/file_operations.h"

namespace quorvane::sync_engine::orchestrator {

// The batch's operations with what the plan recorded for each, position for
// position.
struct BulkBatch {
  const std::vector<db::SyncOperation>& operations;
  const std::vector<std::optional<std::string>>& mod_times;
  const std::vector<std::optional<db::PlannedRemoteTarget>>& remote_targets;
};

// The operations a bulk job may carry: creates going `direction` whose
// preview saw nothing at the target, and updates going `direction` (an
// upload's only with what the preview saw at its target).
[[nodiscard]] std::vector<std::size_t> bulk_candidates(
    const std::vector<db::SyncOperation>& operations,
    const std::vector<std::optional<db::PlannedRemoteTarget>>& remote_targets,
    std::string_view direction);

struct BulkOutcome {
  std::size_t index = 0;  // into the operations
  FileOperationOutcome outcome;
};

struct BulkResult {
  std::vector<BulkOutcome> settled;  // completed, held as conflicts, or failed for good
  std::vector<std::size_t> left;     // for the per-file path
};

// Copies the operations at `indices` (bulk_candidates of one direction) in
// bulk. The batch id is the runner's group. Never throws.
[[nodiscard]] runtime::Task<BulkResult> run_bulk_copies(const FileOperationContext& context,
                                                        std::string direction,
                                                        const BulkBatch& batch,
                                                        std::vector<std::size_t> indices);

}  // namespace quorvane::sync_engine::orchestrator
