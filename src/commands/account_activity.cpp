/*
 * Passes account events on to the shared activity writer under the accounts log target, with
 * nothing returned to the caller, and builds the three-line detail text stored when an account is
 * added.
 */
#include "commands/account_activity.h"

#include <fmt/format.h>

#include "commands/activity_entry.h"

namespace quorvane::commands::accounts {

void record_activity(const db::DbPool& db, std::string_view level, std::string_view category,
                     const std::optional<std::string>& account_id, std::string_view title,
                     std::string_view detail) {
  write_activity_entry(db, kLogTarget, level, category, account_id, std::nullopt, title, detail);
}

std::string account_detail(std::string_view name, std::string_view provider,
                           std::string_view remote) {
  return fmt::format("Name: {}\nProvider: {}\nRemote: {}", name, provider, remote);
}

}  // namespace quorvane::commands::accounts
