#pragma once
// Applying a sync-pair update to the store. An update that points the pair
// at another local folder or another remote location also forgets what the pair
// knew about its old place: the baseline, the conflicts and the batches
// planned but not run. Otherwise the next preview would compare the new
// folders against the old baseline and plan every file missing on one side
// as a delete on the other.

#include <string_view>

#include "db/error.h"
#include "db/records.h"

namespace quorvane::db {
class DbPool;
}

namespace quorvane::commands::sync {

// The failure text of planned rows cancelled by a change of location.
inline constexpr std::string_view kLocationChangedText =
    "Preview not executed \u2014 the sync pair's folders changed";

// What applying an update did.
struct AppliedPairUpdate {
  // The local path or the remote location changed: the history was reset.
  bool location_changed = false;
};

// One transaction: the update (updated_at stamped, absent fields kept), and,
// when the location changed, the pair's file_metadata rows and conflicts
// deleted and its "planned" operations marked "failed". An id without a row
// gives NotFound "SyncPair {id}" and changes nothing.
[[nodiscard]] db::DbResult<AppliedPairUpdate> apply_pair_update(const db::DbPool& db,
                                                                std::string_view id,
                                                                const db::SyncPairUpdate& update);

}  // namespace quorvane::commands::sync
