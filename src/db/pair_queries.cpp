// Sync pairs: table sync_pairs of sync-state.db.

#include <fmt/core.h>

#include "base/rfc3339.h"
#include "db/db_pool.h"
#include "db/query_support.h"
#include "db/sql_builders.h"

namespace quorvane::db {

DbResult<std::optional<SyncPair>> DbPool::get_sync_pair(std::string_view id) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  auto stmt =
      (*conn)->prepare(fmt::format("SELECT {} FROM sync_pairs WHERE id = ?1", kSyncPairColumns));
  if (!stmt) return sqlite_err(std::move(stmt).error());
  // After preparation every failure reads as "no such pair".
  if (!stmt->bind_text(1, id)) return std::optional<SyncPair>();
  auto row = stmt->step();
  if (!row || !*row) return std::optional<SyncPair>();
  auto pair = read_sync_pair(*stmt);
  if (!pair) return std::optional<SyncPair>();
  return std::optional<SyncPair>(std::move(*pair));
}

DbResult<std::vector<SyncPair>> DbPool::list_sync_pairs(
    std::optional<std::string_view> account_id) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  const std::string sql =
      account_id
          ? fmt::format("SELECT {} FROM sync_pairs WHERE account_id = ?1 ORDER BY created_at",
                        kSyncPairColumns)
          : fmt::format("SELECT {} FROM sync_pairs ORDER BY created_at", kSyncPairColumns);
  auto stmt = (*conn)->prepare(sql);
  if (!stmt) return sqlite_err(std::move(stmt).error());
  if (account_id) {
    if (auto b = stmt->bind_text(1, *account_id); !b) return sqlite_err(std::move(b).error());
  }
  return detail::read_list<SyncPair>(*stmt, read_sync_pair);
}

DbResult<void> DbPool::insert_sync_pair(const SyncPair& p) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  const std::vector<BindValue> values = {
      p.id,
      p.account_id,
      p.local_path,
      p.remote_path,
      p.sync_mode,
      p.deletion_policy,
      p.change_detection,
      bind_bool(p.is_active),
      p.max_deletion_guard,
      p.conflict_resolution,
      p.sync_interval_seconds,
      bind_opt(p.performance_profile),
      bind_opt(p.custom_transfers),
      bind_opt(p.custom_checkers),
      bind_opt(p.custom_tps_limit),
      bind_opt(p.custom_bw_limit),
      bind_opt(p.custom_buffer_size),
      bind_bool(p.versioning_enabled),
      p.versioning_max_versions,
      p.created_at,
      p.updated_at,
  };
  auto r = (*conn)->execute(fmt::format("INSERT INTO sync_pairs ({}) VALUES ({})", kSyncPairColumns,
                                        numbered_placeholders(1, values.size(), ", ")),
                            values);
  if (!r) return sqlite_err(std::move(r).error());
  return ok();
}

DbResult<void> DbPool::update_sync_pair(std::string_view id, const SyncPairUpdate& update) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  const BuiltStatement q = build_sync_pair_update(id, update, rfc3339::now_text());
  auto r = (*conn)->execute(q.sql, q.values);
  if (!r) return sqlite_err(std::move(r).error());
  if (*r == 0) return err(DbError::not_found(fmt::format("SyncPair {}", id)));
  return ok();
}

DbResult<void> DbPool::delete_sync_pair(std::string_view id) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  // Conflicts and operations reference the pair without a delete rule, so
  // they go first; all four deletions stand or fall together.
  auto tx = Transaction::begin(conn->get());
  if (!tx) return sqlite_err(std::move(tx).error());
  const std::vector<BindValue> values = {std::string(id)};
  for (const std::string_view sql : {"DELETE FROM conflicts WHERE sync_pair_id = ?1",
                                     "DELETE FROM sync_operations WHERE sync_pair_id = ?1",
                                     "DELETE FROM file_metadata WHERE sync_pair_id = ?1",
                                     "DELETE FROM sync_pairs WHERE id = ?1"}) {
    if (auto r = (*conn)->execute(sql, values); !r) return sqlite_err(std::move(r).error());
  }
  if (auto c = tx->commit(); !c) return sqlite_err(std::move(c).error());
  return ok();
}

}  // namespace quorvane::db
