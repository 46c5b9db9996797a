#pragma once
// Stand-ins for the folder watcher and the periodic scheduler until the
// watching and scheduling subsystem exists. They keep the start-up order,
// the managed-state types and the countdown query working: the watcher
// checks and remembers the folders it is asked to watch but raises no
// automatic syncs, and the scheduler keeps an empty table of runs and
// starts no task. Pairs are synced by hand meanwhile.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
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

class StandInFileWatcher final : public commands::DebounceSource {
 public:
  StandInFileWatcher(std::shared_ptr<app::AppHandle> app, std::shared_ptr<db::DbPool> db);

  // "Path (or parent) does not exist: {}" for a folder that is not there;
  // otherwise the pair is remembered as watched.
  Status watch(const std::string& pair_id, const std::string& local_path);
  void unwatch(const std::string& pair_id);
  [[nodiscard]] std::map<std::string, std::string> watched() const;

  // No debounce is ever pending.
  [[nodiscard]] std::map<std::string, std::uint64_t> debounce_countdowns() const override;

 private:
  std::shared_ptr<app::AppHandle> app_;
  std::shared_ptr<db::DbPool> db_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> watched_;  // pair id -> local folder
};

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
