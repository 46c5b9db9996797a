#pragma once
// The one writer of the account commands' activity entries.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::db {
class DbPool;
}

namespace quorvane::commands::accounts {

inline constexpr std::string_view kLogTarget = "quorvane_lib::commands::accounts";
inline constexpr std::string_view kActivityChangedEvent = "activity:changed";
inline constexpr std::string_view kAccountCategory = "account";

// Appends one entry to the activity log. A failure is logged as a warning and
// never reaches the caller: the command it documents has already happened.
void record_activity(const db::DbPool& db, std::string_view level, std::string_view category,
                     const std::optional<std::string>& account_id, std::string_view title,
                     std::string_view detail);

// "Name: {}\nProvider: {}\nRemote: {}", the detail of added and removed accounts.
[[nodiscard]] std::string account_detail(std::string_view name, std::string_view provider,
                                         std::string_view remote);

}  // namespace quorvane::commands::accounts
