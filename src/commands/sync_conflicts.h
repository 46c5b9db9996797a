#pragma once
// The conflict commands: the open conflicts of every pair, and the user's
// decision for one of them. The decision is only stored; the next preview
// of the pair applies it.

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "db/records.h"
#include "runtime/task.h"

namespace quorvane::app {
class AppHandle;
}
namespace quorvane::db {
class DbPool;
}

namespace quorvane::commands::sync {

// Every unresolved conflict, newest detected first. Sizes, times and hashes
// that were never known come back as 0 and the empty text, as the page
// shows them.
[[nodiscard]] runtime::Task<Result<std::vector<db::Conflict>>> sync_list_conflicts(
    std::shared_ptr<db::DbPool> db);

// Stores the resolution text as given ("keep_local", "keep_remote"), writes
// a "Conflict resolved" activity entry for a conflict that was open, and
// announces "activity:changed" {"source": "conflict_resolved"}. An id
// without a row fails with "Not found: Conflict {id}".
[[nodiscard]] runtime::Task<Status> sync_resolve_conflict(std::shared_ptr<app::AppHandle> app,
                                                          std::shared_ptr<db::DbPool> db,
                                                          std::string conflict_id,
                                                          std::string resolution);

}  // namespace quorvane::commands::sync
