/*
 * Fills one activity event from the caller's texts plus a new v4 UUID and the current time as
 * text, then hands it to the pool in a single insert whose result is consumed here.
 */
#include "commands/activity_entry.h"

#include "base/rfc3339.h"
#include "base/uuid.h"
#include "db/db_pool.h"
#include "telemetry/log.h"

namespace quorvane::commands {

void write_activity_entry(const db::DbPool& db, std::string_view log_target, std::string_view level,
                          std::string_view category, const std::optional<std::string>& account_id,
                          const std::optional<std::string>& pair_id, std::string_view title,
                          std::string_view detail) {
  db::ActivityEvent event;
  event.id = uuid::new_v4();
  event.timestamp = rfc3339::now_text();
  event.level = std::string(level);
  event.category = std::string(category);
  // Either id may be empty, for an entry that belongs to no account or no pair.
  event.account_id = account_id;
  event.sync_pair_id = pair_id;
  event.title = std::string(title);
  event.detail = std::string(detail);
  if (auto written = db.insert_activity_event(event); !written) {
    QV_WARN(log_target, "Failed to insert activity event: {}", written.error().to_string());
  }
}

}  // namespace quorvane::commands
