#pragma once
// Whether the cloud file an upload or a remote move is about to replace is
// still the one the preview saw. rclone's movefile replaces whatever is at
// its destination and the remote-control API has no conditional form of it,
// so the target is looked at right before the move: a file written there
// after the preview is someone's newer work. It stays, the path is held as a
// conflict the user decides, and the batch says so. The look and the move are
// two calls: a write landing between them is not seen.

// Only the execution files include this header (it needs BaselineContext).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "db/records.h"
#include "sidecar/rc_records.h"
#include "sync_engine/baseline.h"
#include "sync_engine/errors.h"

namespace quorvane::db {
class DbPool;
}

namespace quorvane::sync_engine::orchestrator {

// The file now at `target_path` when it is not the one the plan saw (a file
// where the plan saw none, or one of another size, time or hash); nothing
// when the move may go ahead, also when the target is gone or is a folder
// (the move then fails or recreates the file, replacing nothing). An error
// when the target cannot be looked at. Blocking.
[[nodiscard]] Result<std::optional<sidecar::ListItem>, SyncError> changed_remote_target(
    const BaselineContext& context, std::string_view target_path,
    const db::PlannedRemoteTarget& planned);

// Whether `found`, the file listed at a target, is not the one the plan saw
// there; a folder never is (a move onto it fails, replacing nothing). A hash
// counts only when the listing carries one of the plan's type.
[[nodiscard]] bool target_differs(const sidecar::ListItem& found,
                                  const db::PlannedRemoteTarget& planned);

// The type of the hash the plan recorded for a target, if any.
[[nodiscard]] std::optional<std::string> planned_hash_type(const db::PlannedRemoteTarget& planned);

// Holds `target_path` of the pair as an unresolved conflict between the local
// file there and `remote`, the cloud file left in place. False (with a warn
// line) when the row could not be written. Blocking.
bool hold_remote_conflict(const BaselineContext& context, const db::DbPool& db,
                          std::string_view target_path, const sidecar::ListItem& remote);

// "Changed in the cloud after the preview; the cloud file was kept and the
// path is held as a conflict: {}"
[[nodiscard]] std::string held_conflict_text(std::string_view target_path);

// The line the batch summary adds for the paths held that way:
// "Held as conflicts (changed in the cloud after the preview): {}" with the
// paths joined by ", ".
[[nodiscard]] std::string held_conflicts_line(const std::vector<std::string>& paths);

}  // namespace quorvane::sync_engine::orchestrator
