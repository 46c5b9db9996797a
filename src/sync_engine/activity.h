#pragma once
// The engine's only writer of activity rows.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::db {
class DbPool;
}

namespace quorvane::sync_engine::orchestrator {

inline constexpr std::string_view kLevelInfo = "info";
inline constexpr std::string_view kLevelWarning = "warning";
inline constexpr std::string_view kLevelError = "error";
inline constexpr std::string_view kCategorySync = "sync";

// Writes one activity row with a fresh id and the current time. A store
// failure is logged ("Failed to insert activity log: {}") and swallowed: the
// sync goes on. Blocking (one store call).
void record_activity(const db::DbPool& db, std::string_view level, std::string_view category,
                     std::string_view account_id, std::optional<std::string_view> sync_pair_id,
                     std::string_view title, std::optional<std::string> detail,
                     std::optional<std::string> related_batch_id);

}  // namespace quorvane::sync_engine::orchestrator
