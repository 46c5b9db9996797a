#pragma once
// A stand-in for the periodic scheduler until it exists. It keeps the
// start-up order, the managed-state type and the countdown query working:
// it keeps an empty table of runs and starts no task, so pairs sync on
// request (and after local changes, once the automatic run is plugged into
// the folder watcher) but not on a timer.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "commands/countdowns.h"
#include "runtime/rw_lock.h"

namespace quorvane::app {
class AppHandle;
}
namespace quorvane::db {
class DbPool;
}
namespace quorvane::sidecar {
class SidecarManager;
}
namespace quorvane::sync_engine {
class Orchestrator;
}

namespace quorvane::shell {

class StandInScheduler final : public commands::SchedulerRunsSource {
 public:
  // No pair has a periodic run yet.
  void with_last_runs(
      const std::function<void(const commands::LastRunTable&)>& read) const override;

 private:
  commands::LastRunTable last_runs_;
};

// Registers the scheduler's state for lookup; the stand-in starts no task.
void start_scheduler(
    app::AppHandle& app, std::shared_ptr<db::DbPool> db,
    std::shared_ptr<runtime::AsyncRwLocked<sync_engine::Orchestrator>> orchestrator,
    std::shared_ptr<runtime::AsyncRwLocked<sidecar::SidecarManager>> sidecar);

}  // namespace quorvane::shell
