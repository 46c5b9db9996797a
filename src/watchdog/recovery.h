#pragma once
// Start-up repair of the operation journal: batches that a crash, or a
// preview that was never executed, left with rows still "planned" or
// "in_progress" are closed by marking those rows "failed" with the reason.
// No file is touched and nothing is retried. A batch whose pair lock is held
// belongs to another process that is still working on it (the terminal
// client) and is left alone.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/rfc3339.h"
#include "watchdog/monitor_config.h"

namespace quorvane::db {
class DbPool;
}

namespace quorvane::watchdog::monitor {

inline constexpr std::string_view kPreviewCancelledMessage =
    "Preview not executed \u2014 cancelled on startup";
inline constexpr std::string_view kInterruptedMessage = "Interrupted by crash";
inline constexpr std::string_view kOrphanedMessage = "Orphaned on startup";
// Unexecuted previews older than this are reported as orphans, younger ones
// with a warning; both are closed the same way.
inline constexpr std::int64_t kPreviewAgeThresholdSecs = 7200;

struct RecoverySummary {
  std::size_t batches_found = 0;   // incomplete batch ids listed
  std::size_t skipped_locked = 0;  // left to the process that holds their pair
};

// Uses the store and the data folder (for the pair locks) of the config.
RecoverySummary recover_incomplete_batches(const MonitorConfig& config);
RecoverySummary recover_incomplete_batches(const MonitorConfig& config, rfc3339::SysTime now);

}  // namespace quorvane::watchdog::monitor
