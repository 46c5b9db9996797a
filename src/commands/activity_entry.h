#pragma once
// Writing one activity entry from a command. The account and the sync
// commands each log a failed write under their own target, so the target is
// the caller's.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::db {
class DbPool;
}

namespace quorvane::commands {

// Appends one entry with a fresh id and the current time. A failure is logged
// as a warning under `log_target` and never reaches the caller: the command
// it documents has already happened.
void write_activity_entry(const db::DbPool& db, std::string_view log_target, std::string_view level,
                          std::string_view category, const std::optional<std::string>& account_id,
                          const std::optional<std::string>& pair_id, std::string_view title,
                          std::string_view detail);

}  // namespace quorvane::commands
