#pragma once
// Records the baseline rows of paths both sides already agree on (see
// BaselineRefresh), as the preview found them.

#include <cstddef>
#include <string_view>
#include <vector>

#include "db/error.h"
#include "sync_engine/diff_records.h"
#include "sync_engine/execute.h"

namespace quorvane::db {
class DbPool;
}

namespace quorvane::sync_engine::orchestrator {

// Stores the rows in one transaction, each stamped `synced_at`. A row is
// replaced only while the store still holds exactly the row the diff read,
// and added only while the path still has none: a batch that stored its own
// row after the diff read the baseline knows better, and keeps it. The
// conflicts of every path written (decided ones included) are cleared, as a
// batch clears those of the paths it records. Nothing is written once the
// pair no longer works in `where`, the folders the diff compared. Gives how
// many rows were written. Blocking.
[[nodiscard]] db::DbResult<std::size_t> refresh_baseline(
    const db::DbPool& db, std::string_view pair_id, const ResolvedLocation& where,
    const std::vector<BaselineRefresh>& refreshes, std::string_view synced_at);

}  // namespace quorvane::sync_engine::orchestrator
