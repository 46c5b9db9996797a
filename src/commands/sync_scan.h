#pragma once
// The scan commands: sync_start returns the preview of one pair,
// sync_start_counts (the same body; the command table keeps only the totals)
// its counts. Both make sure rclone runs, announce "sync:scanning", record the
// scan in the activity log and raise the conflict notice for new conflicts.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "commands/sync_sidecar.h"
#include "runtime/task.h"
#include "sync_engine/preview.h"

namespace quorvane::app {
class AppHandle;
}
namespace quorvane::db {
class DbPool;
}

namespace quorvane::commands::sync {

inline constexpr std::string_view kSyncScanningEvent = "sync:scanning";
inline constexpr std::string_view kScanAction = "sync_start";
inline constexpr std::string_view kManualTrigger = "manual";
inline constexpr std::string_view kManualScanFailedTitle = "Sync scan failed";

// "startup", "file-change", "periodic" for the three automatic trigger
// sources; nothing for every other text (a manual scan).
[[nodiscard]] std::optional<std::string_view> trigger_label(std::string_view trigger_source);

// The scan entry's title for a manual (no label) or automatic scan.
[[nodiscard]] std::string scan_title(const std::optional<std::string_view>& label,
                                     bool has_conflicts, bool has_changes);
// "Detected changes: +C ~U -D\nIgnored during scan: F files, G folders" and
// the conflict lines when there are conflicts.
[[nodiscard]] std::string scan_detail(const sync_engine::SyncPreview& preview);

// Why a scan path is refused: it must stay inside the pair (relative, no ".."
// component). Nothing when it may be scanned.
[[nodiscard]] std::optional<std::string> scan_path_error(std::string_view path);

// The page's scan. Errors: the sidecar's text when rclone cannot be started,
// a refused path, or the engine's error as a short user message (a refused
// root keeps its own text, which the page offers to confirm).
// `confirm_empty_root` is the user's answer to that refusal, and
// `confirmed_deletions` the number of deletions the user let through a
// tripped deletion guard; automatic triggers never pass either on. A failed
// scan is recorded in the activity log.
[[nodiscard]] runtime::Task<Result<sync_engine::SyncPreview>> sync_start(
    std::shared_ptr<app::AppHandle> app, std::shared_ptr<db::DbPool> db,
    std::shared_ptr<SharedOrchestrator> orchestrator, std::shared_ptr<SharedSidecar> sidecar,
    std::string pair_id, std::optional<std::string> path, std::optional<std::string> trigger_source,
    bool confirm_empty_root = false,
    std::optional<std::uint64_t> confirmed_deletions = std::nullopt);

}  // namespace quorvane::commands::sync
