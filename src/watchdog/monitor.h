#pragma once
// The watchdog's checks of the rclone worker: is it still alive, does it
// hold more memory than allowed (then it is restarted, but never under a
// running batch), and the upkeep of the two logs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/task.h"
#include "watchdog/monitor_config.h"
#include "watchdog/proc_status.h"

namespace quorvane::db {
class DbPool;
}

namespace quorvane::watchdog::monitor {

// Caps of the log upkeep. logs.db follows the user's log retention, at most
// kLogRetentionMaxMb; an absent, unreadable or too small value gives the
// default.
inline constexpr std::uint64_t kLogsDbMaxSizeMb = 50;
inline constexpr std::int64_t kLogRetentionMinMb = 1;
inline constexpr std::int64_t kLogRetentionMaxMb = 1024;
inline constexpr std::string_view kLogRetentionKey = "logRetentionMB";
inline constexpr std::uint64_t kDebugLogMaxBytes = 10ull * 1024 * 1024;

inline constexpr std::string_view kMemoryLimitKey = "rcloneMemoryLimitMB";
inline constexpr std::string_view kMemoryLimitLegacyKey = "rcloneMemoryLimitMb";

enum class HealthOutcome {
  Stopped,  // no worker: nothing to check
  Alive,
  Died,  // gone or a zombie; left for the next sync to replace
};

enum class MemoryOutcome {
  NoWorker,
  InspectFailed,
  WithinLimits,
  Restarted,
  RestartFailed,
  // Over a limit while a batch runs: the restart waits for the next check.
  Deferred,
};

struct MemoryLimits {
  std::uint64_t rss_mb = kDefaultRssLimitMb;
  std::uint64_t vmsize_mb = kDefaultVmSizeLimitMb;
  std::uint64_t vmdata_mb = kDefaultVmDataLimitMb;
};

// The RSS limit of this check: rcloneMemoryLimitMB when it holds a whole
// number, else rcloneMemoryLimitMb, else the start-up value. Read errors
// count as absent; a negative number is taken as an unsigned count.
[[nodiscard]] std::uint64_t current_rss_limit(const db::DbPool& db, std::uint64_t startup_limit);

// The first limit exceeded (strictly greater), as its reason text: RSS (an
// absent figure counts as 0), then VmSize, then VmData (absent ones never
// trigger).
[[nodiscard]] std::optional<std::string> memory_policy_reason(const ProcMemory& memory,
                                                              const MemoryLimits& limits);

runtime::Task<HealthOutcome> check_health(const MonitorConfig& config);
runtime::Task<MemoryOutcome> check_memory(const MonitorConfig& config);

// logs.db's cap in MB: the log retention preference, or kLogsDbMaxSizeMb.
[[nodiscard]] std::uint64_t logs_db_cap_mb(const db::DbPool& db);

// Trims logs.db to its cap, then, when asked, archives debug.log once it has
// reached its cap. A trim failure is logged and the rotation runs anyway.
void rotate_logs(const db::DbPool& db, bool rotate_debug_log);

}  // namespace quorvane::watchdog::monitor
