/*
 * Copies its borrowed text arguments into one event record and passes that to the store in a
 * single insert. The function returns nothing, so a failed insert shows up in the log and nowhere
 * else.
 */
#include "sync_engine/activity.h"

#include "base/rfc3339.h"
#include "base/uuid.h"
#include "db/db_pool.h"
#include "telemetry/log.h"

namespace quorvane::sync_engine::orchestrator {
namespace {
constexpr std::string_view kTarget = "quorvane_lib::sync_engine::orchestrator";
}  // namespace

void record_activity(const db::DbPool& db, std::string_view level, std::string_view category,
                     std::string_view account_id, std::optional<std::string_view> sync_pair_id,
                     std::string_view title, std::optional<std::string> detail,
                     std::optional<std::string> related_batch_id) {
  db::ActivityEvent event;
  event.id = uuid::new_v4();
  event.timestamp = rfc3339::now_text();
  event.level = std::string(level);
  event.category = std::string(category);
  event.account_id = std::string(account_id);
  // Stays unset when the caller names no pair, which keeps an event without a pair distinct from
  // one whose pair id is empty text.
  if (sync_pair_id) event.sync_pair_id = std::string(*sync_pair_id);
  event.title = std::string(title);
  event.detail = std::move(detail);
  event.related_batch_id = std::move(related_batch_id);
  if (auto r = db.insert_activity_event(event); !r) {
    QV_ERROR(kTarget, "Failed to insert activity log: {}", r.error().to_string());
  }
}

}  // namespace quorvane::sync_engine::orchestrator
