#pragma once
// The argument keys under which commands receive the shared services. A key
// only labels the parameter (it appears in the dispatcher's error when the
// service is missing); the lookup itself goes by the service's type.

#include <string_view>

namespace quorvane::app::state_keys {

inline constexpr std::string_view kDb = "db";                      // DbPool
inline constexpr std::string_view kRc = "rc";                      // RcClient
inline constexpr std::string_view kTrash = "trash";                // TrashRoot
inline constexpr std::string_view kOrchestrator = "orchestrator";  // AsyncRwLock<Orchestrator>
inline constexpr std::string_view kSidecar = "sidecar";            // AsyncRwLock<SidecarManager>
inline constexpr std::string_view kWatcher = "watcher";            // FileWatcher
inline constexpr std::string_view kScheduler = "scheduler";        // SyncSchedulerState
inline constexpr std::string_view kWatchdog = "watchdog";          // WatchdogTimers

}  // namespace quorvane::app::state_keys
