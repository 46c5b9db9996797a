#include "db/records.h"
#include "sync_engine/orchestrator.h"

namespace quorvane::sync_engine {

runtime::Task<Result<void, SyncError>> Orchestrator::execute_batch(
    std::optional<ResolvedLocation> /*location*/, std::string /*batch_id*/,
    std::vector<db::SyncOperation> /*operations*/, std::string /*pair_id*/,
    ProgressCallback /*progress*/) const {
  co_return err(SyncError::config("Batch execution is not available yet"));
}

}  // namespace quorvane::sync_engine
