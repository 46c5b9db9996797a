#pragma once
// Storing a batch's baseline only where the batch worked. A pair pointed at
// new folders while its batch ran has forgotten its old baseline; rows of
// the old folders stored after that would make the next preview take every
// old file missing from the new folders as deleted there, and delete it on
// the other side. The check and the rows share one write transaction, so a
// move commits either before the check or after the rows (which it clears).

#include <string>
#include <string_view>
#include <vector>

#include "db/error.h"
#include "db/records.h"
#include "sync_engine/execute.h"

namespace quorvane::db {
class Connection;
class DbPool;
}  // namespace quorvane::db

namespace quorvane::sync_engine::orchestrator {

// Whether a pair stored with these folders works in `where`: as a folder
// pair, or as a pair of one file when every path the batch touched is that
// file.
[[nodiscard]] bool pair_works_in(std::string_view local_path, std::string_view remote_path,
                                 const ResolvedLocation& where,
                                 const std::vector<std::string>& paths);

// Inside an open write transaction on `c`: whether the stored pair (a
// deleted one is not) still works in `where`, by pair_works_in.
[[nodiscard]] db::DbResult<bool> pair_still_works_in(db::Connection& c, std::string_view pair_id,
                                                     const ResolvedLocation& where,
                                                     const std::vector<std::string>& paths);

enum class BaselineWrite { Written, PairMoved };

// One immediate transaction: unless the pair still works in `where`, nothing
// is written (PairMoved, a deleted pair too); otherwise the rows are upserted
// and the stale rows and the conflicts of `conflict_paths` deleted. Blocking.
[[nodiscard]] db::DbResult<BaselineWrite> write_batch_baseline(
    const db::DbPool& db, std::string_view pair_id, const ResolvedLocation& where,
    const std::vector<db::FileMetadata>& rows, const std::vector<std::string>& stale,
    const std::vector<std::string>& conflict_paths);

}  // namespace quorvane::sync_engine::orchestrator
