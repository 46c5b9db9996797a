/*
 * Registers a scheduler object whose table of runs stays empty; with_last_runs calls the reader
 * once, before it returns, with a reference to that table.
 */
#include "shell/setup_standins.h"

#include "app/app_handle.h"

namespace quorvane::shell {
void StandInScheduler::with_last_runs(
    const std::function<void(const commands::LastRunTable&)>& read) const {
  read(last_runs_);
}

void start_scheduler(app::AppHandle& app, std::shared_ptr<db::DbPool> /*db*/,
                     std::shared_ptr<runtime::AsyncRwLocked<sync_engine::Orchestrator>>,
                     std::shared_ptr<runtime::AsyncRwLocked<sidecar::SidecarManager>>) {
  app.manage(std::make_shared<StandInScheduler>());
}

}  // namespace quorvane::shell
