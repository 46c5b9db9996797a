// The activity log: table activity_events of logs.db.

#include "db/db_pool.h"
#include "db/query_support.h"
#include "db/sql_builders.h"
#include "telemetry/log.h"

namespace quorvane::db {
namespace {

// Stores, reads back, deletes and trims the rows of the activity log; each call checks out a
// connection of its own. trim_logs_db is the one call here that also gives disk space back: it
// measures the file, deletes the oldest share of the rows, rebuilds the file and then empties the
// write-ahead log, and those steps must keep that order.
constexpr std::string_view kTarget = "quorvane_lib::db::activity_queries";
constexpr std::uint64_t kBytesPerMiB = 1024 * 1024;
// One trim removes this fraction of the entries, the oldest first.
constexpr std::int64_t kTrimDivisor = 4;

}  // namespace

DbResult<void> DbPool::insert_activity_event(const ActivityEvent& e) const {
  auto conn = checkout_logs();
  if (!conn) return err(std::move(conn).error());
  auto r = (*conn)->execute(
      "INSERT INTO activity_events (id, timestamp, level, category, account_id, sync_pair_id, "
      "title, detail, related_batch_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {e.id, e.timestamp, e.level, e.category, bind_opt(e.account_id), bind_opt(e.sync_pair_id),
       e.title, bind_opt(e.detail), bind_opt(e.related_batch_id)});
  if (!r) return sqlite_err(std::move(r).error());
  return ok();
}

DbResult<std::vector<ActivityEvent>> DbPool::query_activity_events(
    const ActivityEventFilter& filter) const {
  // Built before the checkout, so no connection is held meanwhile. The placeholders in q.sql must
  // match the order of q.values.
  const BuiltStatement q = build_activity_query(filter);
  auto conn = checkout_logs();
  if (!conn) return err(std::move(conn).error());
  auto stmt = (*conn)->prepare(q.sql);
  if (!stmt) return sqlite_err(std::move(stmt).error());
  if (auto b = stmt->bind_all(q.values); !b) return sqlite_err(std::move(b).error());
  return detail::read_list<ActivityEvent>(*stmt, read_activity_event);
}

// The count of changed rows is not looked at, so an unknown id also gives ok.
DbResult<void> DbPool::delete_activity_event(std::string_view id) const {
  auto conn = checkout_logs();
  if (!conn) return err(std::move(conn).error());
  auto r = (*conn)->execute("DELETE FROM activity_events WHERE id = ?1", {std::string(id)});
  if (!r) return sqlite_err(std::move(r).error());
  return ok();
}

DbResult<void> DbPool::clear_activity_events() const {
  auto conn = checkout_logs();
  if (!conn) return err(std::move(conn).error());
  if (auto r = (*conn)->execute("DELETE FROM activity_events"); !r) {
    return sqlite_err(std::move(r).error());
  }
  return ok();
}

DbResult<void> DbPool::trim_logs_db(std::uint64_t max_size_mb) const {
  if (logs_db_path_.native() == ":memory:") return ok();
  auto size = file_size_(logs_db_path_);
  if (!size) return err(DbError::io(size.error()));
  // Integer division drops the part of a MiB: with max_size_mb 10, a file of 10.9 MiB gives 10 and
  // is trimmed, one of 9.9 MiB gives 9 and is left alone. A file exactly at the limit is trimmed.
  if (*size / kBytesPerMiB < max_size_mb) return ok();

  auto conn = checkout_logs();
  if (!conn) return err(std::move(conn).error());
  auto count_stmt = (*conn)->prepare("SELECT COUNT(*) FROM activity_events");
  if (!count_stmt) return sqlite_err(std::move(count_stmt).error());
  auto row = count_stmt->step();
  if (!row) return sqlite_err(std::move(row).error());
  auto count = count_stmt->read_i64(0);
  if (!count) return sqlite_err(std::move(count).error());
  // SQLite refuses VACUUM while another statement on the connection is active, and this one has
  // stopped on its row.
  count_stmt->reset();
  if (*count == 0) return ok();

  // Rounded down: of 1003 entries 250 go and 753 stay.
  const std::int64_t to_delete = *count / kTrimDivisor;
  auto del = (*conn)->execute(
      "DELETE FROM activity_events WHERE id IN "
      "(SELECT id FROM activity_events ORDER BY timestamp ASC LIMIT ?1)",
      {to_delete});
  if (!del) return sqlite_err(std::move(del).error());
  // DELETE only marks pages free inside the file; VACUUM rebuilds it smaller. VACUUM cannot run in
  // a transaction, so the DELETE stands alone and stays done if this step fails.
  if (auto v = (*conn)->execute_batch("VACUUM"); !v) return sqlite_err(std::move(v).error());
  // In WAL mode VACUUM writes the rebuilt file through the log; without a
  // truncating checkpoint the -wal file keeps all the space just freed.
  auto cp = (*conn)->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!cp) return sqlite_err(std::move(cp).error());
  auto cp_row = cp->step();
  if (!cp_row) return sqlite_err(std::move(cp_row).error());
  if (*cp_row && cp->read_i64(0).value_or(0) != 0) {
    // Another process is reading: the log is truncated at a later checkpoint.
    QV_DEBUG(kTarget, "Checkpoint after trimming logs.db could not complete yet");
  }
  QV_DEBUG(kTarget, "Trimmed {} of {} activity entries", to_delete, *count);
  return ok();
}

}  // namespace quorvane::db
