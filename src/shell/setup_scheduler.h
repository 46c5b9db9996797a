#pragma once
// The automatic syncs at start-up: the periodic scheduler, and the automatic
// run of both triggers plugged into it and into the folder watcher.

#include <filesystem>
#include <memory>

#include "runtime/rw_lock.h"
#include "watcher/scheduler.h"

namespace quorvane::app {
class AppHandle;
}
namespace quorvane::db {
class DbPool;
}
namespace quorvane::sidecar {
class RcClient;
}
namespace quorvane::watcher {
class FileWatcher;
}

namespace quorvane::shell {

// Starts the scheduler (which registers SyncSchedulerState), then gives it
// and the watcher their automatic run. The idle stop of the worker is held
// off by the work counted in SyncSchedulerState, by transfers rclone still
// reports, and by any held pair lock (a terminal client's sync).
[[nodiscard]] std::shared_ptr<watcher::scheduler::Scheduler> start_automatic_syncs(
    const std::shared_ptr<app::AppHandle>& app, std::shared_ptr<db::DbPool> db,
    std::shared_ptr<watcher::scheduler::SharedOrchestrator> orchestrator,
    std::shared_ptr<watcher::scheduler::SharedSidecar> sidecar,
    std::shared_ptr<sidecar::RcClient> rc, const std::shared_ptr<watcher::FileWatcher>& watcher,
    const std::filesystem::path& data_dir, watcher::scheduler::SchedulerTiming timing = {});

}  // namespace quorvane::shell
