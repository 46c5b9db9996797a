/*
 * Writes rows the diff found in agreement, letting the conditions in the SQL decide whether each
 * one still applies. refresh_baseline first checks that the pair has not moved, then runs one
 * update or insert per entry, and clears a path's conflicts only after that statement changed a
 * row. The whole set shares one transaction, and each error returns before the single commit at
 * the end.
 */
#include "sync_engine/baseline_refresh.h"

#include "base/uuid.h"
#include "db/db_pool.h"
#include "db/sqlite.h"
#include "sync_engine/baseline_save.h"

namespace quorvane::sync_engine::orchestrator {
namespace {

// When the path already has a row, DO NOTHING leaves the change count at 0, which the loop takes
// as a row to skip.
constexpr std::string_view kInsertIfMissing =
    "INSERT INTO file_metadata (id, sync_pair_id, relative_path, local_hash, remote_hash, "
    "local_size, remote_size, local_mod_time, remote_mod_time, synced_at, status)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)\n"
    "ON CONFLICT(sync_pair_id, relative_path) DO NOTHING";

// ?1-?3 name the row as the diff read it, ?4-?11 are its other columns as
// read, ?12-?19 the new values.
constexpr std::string_view kReplaceIfUnchanged =
    "UPDATE file_metadata SET local_hash = ?12, remote_hash = ?13, local_size = ?14, "
    "remote_size = ?15, local_mod_time = ?16, remote_mod_time = ?17, synced_at = ?18, "
    "status = ?19\n"
    "WHERE id = ?1 AND sync_pair_id = ?2 AND relative_path = ?3 AND local_hash IS ?4 AND "
    "remote_hash IS ?5 AND local_size = ?6 AND remote_size = ?7 AND local_mod_time IS ?8 AND "
    "remote_mod_time IS ?9 AND synced_at IS ?10 AND status = ?11";

constexpr std::string_view kDeleteConflicts =
    "DELETE FROM conflicts WHERE sync_pair_id = ?1 AND relative_path = ?2";

// The order of these eight values must match the placeholders of both statements: ?4 to ?11 in
// either one, and ?12 to ?19 for the new values of the update. synced_at comes separately because
// the old row is matched by its own stamp while the new row takes the caller's.
std::vector<db::BindValue> columns_after_path(const db::FileMetadata& m,
                                              const std::optional<std::string>& synced_at) {
  return {db::bind_opt(m.local_hash),
          db::bind_opt(m.remote_hash),
          m.local_size,
          m.remote_size,
          db::bind_opt(m.local_mod_time),
          db::bind_opt(m.remote_mod_time),
          db::bind_opt(synced_at),
          m.status};
}

}  // namespace

db::DbResult<std::size_t> refresh_baseline(const db::DbPool& db, std::string_view pair_id,
                                           const ResolvedLocation& where,
                                           const std::vector<BaselineRefresh>& refreshes,
                                           std::string_view synced_at) {
  // With nothing to write, no connection is taken and no write lock is requested.
  if (refreshes.empty()) return std::size_t{0};
  auto conn = db.checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  db::Connection& c = **conn;
  // Immediate: the rows are compared and written under one write lock, so no
  // batch can store its own between the two.
  auto tx = db::Transaction::begin(c, db::Transaction::Mode::Immediate);
  if (!tx) return db::sqlite_err(std::move(tx).error());
  // A pair moved since the diff has forgotten the folders these rows describe.
  std::vector<std::string> paths;
  // The folder check needs the paths because a pair of one file passes only when each of them is
  // that file.
  paths.reserve(refreshes.size());
  for (const BaselineRefresh& r : refreshes) paths.push_back(r.row.relative_path);
  auto works = pair_still_works_in(c, pair_id, where, paths);
  if (!works) return err(std::move(works).error());
  // Leaves before the first write. The count of 0 is the same as when each row was skipped, so a
  // caller cannot tell the two apart.
  if (!*works) return std::size_t{0};

  const std::optional<std::string> stamp{std::string(synced_at)};
  std::size_t written = 0;
  for (const BaselineRefresh& r : refreshes) {
    const db::FileMetadata& row = r.row;
    std::vector<db::BindValue> values;
    std::string_view sql;
    if (r.stored) {
      const db::FileMetadata& old = *r.stored;
      // Three key values, eight old columns and eight new ones fill the nineteen placeholders. The
      // old id is part of the match, so a row stored again under another id is not replaced.
      // Nullable columns are matched with IS, since = does not match null with null.
      values = {old.id, std::string(pair_id), old.relative_path};
      for (auto& v : columns_after_path(old, old.synced_at)) values.push_back(std::move(v));
      for (auto& v : columns_after_path(row, stamp)) values.push_back(std::move(v));
      sql = kReplaceIfUnchanged;
    } else {
      values = {uuid::new_v7(), std::string(pair_id), row.relative_path};
      for (auto& v : columns_after_path(row, stamp)) values.push_back(std::move(v));
      sql = kInsertIfMissing;
    }
    auto changed = c.execute(sql, values);
    if (!changed) return db::sqlite_err(std::move(changed).error());
    // The stored row no longer fits what the diff read, so both it and the path's conflicts are
    // left alone. With three entries of which one is skipped here, the function returns 2.
    if (*changed == 0) continue;
    ++written;
    auto cleared = c.execute(kDeleteConflicts, {std::string(pair_id), row.relative_path});
    if (!cleared) return db::sqlite_err(std::move(cleared).error());
  }
  if (auto committed = tx->commit(); !committed) {
    return db::sqlite_err(std::move(committed).error());
  }
  return written;
}

}  // namespace quorvane::sync_engine::orchestrator
