#pragma once
// What the start-up hands to the recovery of interrupted batches and then to
// the watchdog task: the worker's manager, the remote-control client, the
// store, the worker's memory limits, and the seams the checks go through.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "runtime/rw_lock.h"
#include "runtime/task.h"

namespace quorvane::db {
class DbPool;
}
namespace quorvane::sidecar {
class RcClient;
class SidecarManager;
}  // namespace quorvane::sidecar

namespace quorvane::watchdog {

// The sidecar manager as the application shares it.
using SharedSidecar = runtime::AsyncRwLocked<sidecar::SidecarManager>;

// Whether a batch is running now, in this process or another one that uses
// the same worker (the terminal client). The memory policy never restarts the
// worker while it answers true.
using SyncActivityProbe = std::function<runtime::Task<bool>()>;

inline constexpr std::uint64_t kDefaultRssLimitMb = 512;
inline constexpr std::uint64_t kDefaultVmSizeLimitMb = 16384;
inline constexpr std::uint64_t kDefaultVmDataLimitMb = 12288;

struct MonitorConfig {
  std::shared_ptr<SharedSidecar> sidecar;
  std::shared_ptr<sidecar::RcClient> rc;
  std::shared_ptr<db::DbPool> db;
  std::uint64_t rss_limit_mb = kDefaultRssLimitMb;
  std::uint64_t vmsize_limit_mb = kDefaultVmSizeLimitMb;
  std::uint64_t vmdata_limit_mb = kDefaultVmDataLimitMb;

  // Where the process figures are read; tests point it at fixture files.
  std::filesystem::path proc_root = "/proc";
  // Empty: nothing is ever syncing.
  SyncActivityProbe sync_activity;
  // The application data folder, which holds the per-pair locks; without it
  // recovery cannot tell a batch another process executes and closes all.
  std::optional<std::filesystem::path> data_dir;
};

}  // namespace quorvane::watchdog
