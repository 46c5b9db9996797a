#pragma once
// The page's batch execution: sync_execute checks the batch, makes sure
// rclone runs, silences the folder watcher for the pair and starts
// execute_batch_task, which runs the batch through run_batch and reports
// "sync:complete" or "sync:error" kCompletionSettleDelay after it ended.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "commands/sync_batch_run.h"
#include "commands/sync_sidecar.h"
#include "runtime/task.h"

namespace quorvane::app {
class AppHandle;
}
namespace quorvane::db {
class DbPool;
}
namespace quorvane::watcher {
class FileWatcher;
}

namespace quorvane::commands::sync {

inline constexpr std::string_view kExecuteAction = "sync_execute";

// Managed state read by sync_execute when registered; the defaults are the
// production values.
struct SyncExecuteOptions {
  std::chrono::milliseconds settle_delay = kCompletionSettleDelay;
};

// Null once the batch's task runs. Errors: the sidecar's text, the store's
// text, "Empty batch", or the batch has no planned row left.
// `confirmed_deletions`: the deletions the user let through a tripped guard.
[[nodiscard]] runtime::Task<Status> sync_execute(
    std::shared_ptr<app::AppHandle> app, std::shared_ptr<SharedOrchestrator> orchestrator,
    std::shared_ptr<watcher::FileWatcher> watcher, std::shared_ptr<db::DbPool> db,
    std::shared_ptr<SharedSidecar> sidecar, std::string batch_id,
    std::optional<std::uint64_t> confirmed_deletions = std::nullopt);

// The detached task: "sync:start", then run_batch under the orchestrator's
// read lock. The pair must already be suppressed in the watcher; the task
// lifts the suppression.
runtime::Task<void> execute_batch_task(std::shared_ptr<app::AppHandle> app,
                                       std::shared_ptr<SharedOrchestrator> orchestrator,
                                       std::shared_ptr<watcher::FileWatcher> watcher,
                                       std::shared_ptr<db::DbPool> db, std::string batch_id,
                                       std::string pair_id, SyncExecuteOptions options,
                                       std::optional<std::uint64_t> confirmed_deletions);

}  // namespace quorvane::commands::sync
