/*
 * Turns the change lists of a plan into journal operations and stores them as one batch. Changes
 * are converted list by list, then record_planned_batch gives each operation a row with its own id
 * under a shared batch id. The planned modification time and the remote target are not part of the
 * row; they travel in the batch plan, tied to the row by its id. Rows and plan reach the database
 * in a single call.
 */
#include "sync_engine/journal.h"

#include <limits>

#include "base/rfc3339.h"
#include "base/uuid.h"
#include "db/db_pool.h"

namespace quorvane::sync_engine {
namespace {

PlannedOperation from_change(const FileChange& c, std::string_view type) {
  PlannedOperation op;
  op.operation_type = std::string(type);
  op.direction = c.direction;
  // Without a source path of its own, a change has the same source and target.
  op.source_path = c.source_path.value_or(c.relative_path);
  op.target_path = c.relative_path;
  op.file_hash = c.hash;
  op.mod_time = c.mod_time;
  op.remote_target = c.remote_target;
  // The operation's size is signed; a plain cast could turn a larger value negative, so it is
  // capped at the maximum.
  op.file_size = c.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                     ? std::numeric_limits<std::int64_t>::max()
                     : static_cast<std::int64_t>(c.size);
  return op;
}

}  // namespace

std::vector<PlannedOperation> plan_operations(const std::vector<FileChange>& creates,
                                              const std::vector<FileChange>& updates,
                                              const std::vector<FileChange>& deletes) {
  std::vector<PlannedOperation> out;
  out.reserve(creates.size() + updates.size() + deletes.size());
  for (const auto& c : creates) out.push_back(from_change(c, kOpCreate));
  for (const auto& c : updates)
    out.push_back(from_change(c, c.is_rename() ? kOpRename : kOpUpdate));
  for (const auto& c : deletes) out.push_back(from_change(c, kOpDelete));
  return out;
}

db::DbResult<std::string> BatchJournal::record_planned_batch(
    std::string_view sync_pair_id, const std::vector<PlannedOperation>& operations,
    const ResolvedLocation& location, std::vector<db::PlannedTemp> temps) const {
  std::string batch_id = uuid::new_v4();
  db::BatchPlan plan;
  plan.batch_id = batch_id;
  plan.sync_pair_id = std::string(sync_pair_id);
  plan.remote_fs = location.remote_fs;
  plan.remote_path = location.remote_path;
  plan.local_path = location.local_path;
  plan.created_at = rfc3339::now_text();
  plan.temps = std::move(temps);
  plan.mod_times.reserve(operations.size());
  std::vector<db::SyncOperation> rows;
  rows.reserve(operations.size());
  for (const auto& op : operations) {
    db::SyncOperation row;
    row.id = uuid::new_v7();
    row.batch_id = batch_id;
    row.sync_pair_id = std::string(sync_pair_id);
    row.operation_type = op.operation_type;
    row.direction = op.direction;
    row.source_path = op.source_path;
    row.target_path = op.target_path;
    row.file_size = op.file_size;
    row.file_hash = op.file_hash;
    row.status = "planned";
    // Taken afresh per row: a batch is read back ordered by created_at.
    row.created_at = rfc3339::now_text();
    // An entry is added even when the time is absent, whereas remote targets are listed only when
    // present.
    plan.mod_times.emplace_back(row.id, op.mod_time);
    if (op.remote_target) plan.remote_targets.emplace_back(row.id, *op.remote_target);
    rows.push_back(std::move(row));
  }
  // The id is returned only once the insert has succeeded; otherwise the caller gets the database
  // error.
  if (auto r = db_->insert_planned_batch(rows, plan); !r) return err(std::move(r).error());
  return batch_id;
}

}  // namespace quorvane::sync_engine
