#include "commands/account_activity.h"

#include <fmt/format.h>

#include "base/rfc3339.h"
#include "base/uuid.h"
#include "db/db_pool.h"
#include "telemetry/log.h"

namespace quorvane::commands::accounts {

void record_activity(const db::DbPool& db, std::string_view level, std::string_view category,
                     const std::optional<std::string>& account_id, std::string_view title,
                     std::string_view detail) {
  db::ActivityEvent event;
  event.id = uuid::new_v4();
  event.timestamp = rfc3339::now_text();
  event.level = std::string(level);
  event.category = std::string(category);
  event.account_id = account_id;
  event.title = std::string(title);
  event.detail = std::string(detail);
  if (auto written = db.insert_activity_event(event); !written) {
    QV_WARN(kLogTarget, "Failed to insert activity event: {}", written.error().to_string());
  }
}

std::string account_detail(std::string_view name, std::string_view provider,
                           std::string_view remote) {
  return fmt::format("Name: {}\nProvider: {}\nRemote: {}", name, provider, remote);
}

}  // namespace quorvane::commands::accounts
