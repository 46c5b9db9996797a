#pragma once
// The front end's pause, resume and active-pairs commands, as plain
// functions over their services; the command table registers them.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/rw_lock.h"
#include "runtime/task.h"
#include "sync_engine/orchestrator.h"

namespace quorvane::db {
class DbPool;
}

namespace quorvane::sync_engine {

// The orchestrator as the application shares it.
using SharedOrchestrator = runtime::AsyncRwLocked<Orchestrator>;

inline constexpr std::string_view kSyncGlobalPausedKey = "syncGlobalPaused";

namespace commands {

// Sets the pause flag, then stores "true" under syncGlobalPaused (a failed
// write is ignored). Holds the orchestrator's read lock throughout.
runtime::Task<void> sync_pause_all(std::shared_ptr<db::DbPool> db,
                                   std::shared_ptr<SharedOrchestrator> orchestrator);

// Clears the flag, then stores "false".
runtime::Task<void> sync_resume_all(std::shared_ptr<db::DbPool> db,
                                    std::shared_ptr<SharedOrchestrator> orchestrator);

// The ids of the pairs that hold an active-sync claim, in no particular order.
runtime::Task<std::vector<std::string>> sync_get_active_pairs(
    std::shared_ptr<SharedOrchestrator> orchestrator);

// Start-up: pauses again when the stored value is exactly "true". Blocking
// for the store read only.
runtime::Task<void> restore_paused_state(std::shared_ptr<db::DbPool> db,
                                         std::shared_ptr<SharedOrchestrator> orchestrator);

}  // namespace commands
}  // namespace quorvane::sync_engine
