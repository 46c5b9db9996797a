#pragma once
// Making sure the rclone worker runs before a sync command talks to it.

#include <memory>

#include "base/result.h"
#include "runtime/rw_lock.h"
#include "runtime/task.h"
#include "sidecar/manager.h"
#include "sync_engine/pause_commands.h"

namespace quorvane::commands::sync {

// The services as the application shares them.
using SharedSidecar = runtime::AsyncRwLocked<sidecar::SidecarManager>;
using SharedOrchestrator = sync_engine::SharedOrchestrator;

// Holds the manager's write lock only around the running check and the
// start; a failed start is the manager's error.
[[nodiscard]] runtime::Task<Result<void, sidecar::SidecarError>> ensure_sidecar_running(
    SharedSidecar& sidecar);

}  // namespace quorvane::commands::sync
