#pragma once
// The activity-log commands: page through the activity log, delete one entry
// or all of them, export what the page built, and size, empty or export the
// debug log. File failures read "<description> (os error N)".

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "db/records.h"

namespace quorvane::db {
class DbPool;
}
namespace quorvane::app {
class SaveGrants;
}

namespace quorvane::commands {

inline constexpr std::string_view kDebugLogPathNotInitialized = "Debug log path is not initialized";

struct LogStats {
  std::uint64_t current_log_file_size_bytes = 0;
};

// {"currentLogFileSizeBytes"}
[[nodiscard]] nlohmann::ordered_json to_json(const LogStats& stats);
// The entries as the page receives them, every key present, absent values null.
[[nodiscard]] nlohmann::ordered_json to_json(const std::vector<db::ActivityEvent>& events);

// Newest first; `limit` defaults to 100 and `offset` to 0. A negative limit
// gives every matching entry and a negative offset counts as 0.
[[nodiscard]] Result<std::vector<db::ActivityEvent>, std::string> logs_query(
    const db::DbPool& db, const std::optional<std::string>& level,
    const std::optional<std::string>& account_id, std::optional<std::int64_t> limit,
    std::optional<std::int64_t> offset);
// The size of debug.log; 0 before logging started or when it is missing.
[[nodiscard]] LogStats logs_stats();
// An id that matches nothing is not an error.
Status logs_delete(const db::DbPool& db, const std::string& id);
// Empties debug.log (a failure there is only logged) and deletes every entry.
Status logs_clear(const db::DbPool& db);
// Writes `content` to `path` unchanged, creating missing parent folders.
// Only a path the save dialog just answered is written (its grant is used
// up); any other is refused with app::kSavePathNotChosen before anything is
// touched. Without `grants` the process's own are consulted.
Status logs_export_to_granted(app::SaveGrants& grants, const std::string& path,
                              const std::string& content);
Status logs_export(const std::string& path, const std::string& content);
// Copies debug.log to `path`, creating missing parent folders; the path must
// be granted as for logs_export.
Status logs_export_debug_to_granted(app::SaveGrants& grants, const std::string& path);
Status logs_export_debug(const std::string& path);

}  // namespace quorvane::commands
