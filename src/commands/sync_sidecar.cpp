/*
 * Starts the rclone manager unless it already runs; one write lock spans check and start, so
 * concurrent callers cannot both start it.
 */
#include "commands/sync_sidecar.h"

namespace quorvane::commands::sync {

runtime::Task<Result<void, sidecar::SidecarError>> ensure_sidecar_running(SharedSidecar& sidecar) {
  auto manager = co_await sidecar.write();
  if (manager->is_running()) co_return ok();
  auto started = co_await manager->start_async();
  if (!started) co_return err(std::move(started).error());
  co_return ok();
}

}  // namespace quorvane::commands::sync
