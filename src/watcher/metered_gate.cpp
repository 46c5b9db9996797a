/*
 * Connects the platform's metered-network gate to the database by wrapping the store in two
 * callbacks, one that reads a setting and one that writes an activity entry.
 */
#include "watcher/metered_gate.h"

#include "db/db_pool.h"

namespace quorvane::watcher {
namespace {

namespace network = platform::network;

// The callback keeps a reference to `db`, so it must not be used after the store is gone; both
// callers below use it within one call.
network::SettingReader reader_of(const db::DbPool& db) {
  return [&db](std::string_view key) -> std::optional<std::string> {
    auto value = db.get_setting(key);
    // A failed read looks the same to the gate as a setting that is not stored.
    if (!value) return std::nullopt;
    return std::move(value).value();
  };
}

network::ActivityWriter writer_of(const db::DbPool& db) {
  return [&db](const network::PauseActivity& entry) {
    db::ActivityEvent event;
    event.id = entry.id;
    event.timestamp = entry.timestamp;
    event.level = entry.level;
    event.category = entry.category;
    event.title = entry.title;
    event.detail = entry.detail;
    // A failed insert is dropped: the gate's answer does not depend on it.
    (void)db.insert_activity_event(event);
  };
}

}  // namespace

bool should_pause_auto_sync(const db::DbPool& db) {
  return network::should_pause_auto_sync(reader_of(db), writer_of(db));
}

bool should_pause_auto_sync(network::MeteredGate& gate, const db::DbPool& db) {
  return gate.should_pause(reader_of(db), writer_of(db));
}

}  // namespace quorvane::watcher
