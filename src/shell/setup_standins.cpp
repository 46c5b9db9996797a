#include "shell/setup_standins.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "app/app_handle.h"
#include "telemetry/log.h"

namespace quorvane::shell {
namespace {
constexpr std::string_view kTarget = "quorvane_lib::shell::setup";
}  // namespace

StandInFileWatcher::StandInFileWatcher(std::shared_ptr<app::AppHandle> app,
                                       std::shared_ptr<db::DbPool> db)
    : app_(std::move(app)), db_(std::move(db)) {}

Status StandInFileWatcher::watch(const std::string& pair_id, const std::string& local_path) {
  std::error_code ec;
  if (!std::filesystem::exists(local_path, ec)) {
    return err(fmt::format("Path (or parent) does not exist: {}", local_path));
  }
  {
    std::lock_guard lock(mutex_);
    watched_[pair_id] = local_path;
  }
  QV_DEBUG(kTarget, "Folder watching is not available yet; pair {} ({}) syncs on request only",
           pair_id, local_path);
  return ok();
}

void StandInFileWatcher::unwatch(const std::string& pair_id) {
  std::lock_guard lock(mutex_);
  watched_.erase(pair_id);
}

std::map<std::string, std::string> StandInFileWatcher::watched() const {
  std::lock_guard lock(mutex_);
  return watched_;
}

std::map<std::string, std::uint64_t> StandInFileWatcher::debounce_countdowns() const { return {}; }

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
