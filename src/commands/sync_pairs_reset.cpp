/*
 * Applies an update to one pair and, when it moves the pair, clears the stored history in the same
 * transaction. apply_pair_update reads the old location, runs the generated UPDATE, compares the
 * locations and calls forget_history only for a real difference. An error on the way returns
 * before the commit, so the update and its reset are stored together or not at all.
 */
#include "commands/sync_pairs_reset.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/rfc3339.h"
#include "db/db_pool.h"
#include "db/sql_builders.h"

namespace quorvane::commands::sync {
namespace {

struct Location {
  std::string local_path;
  std::string remote_path;
};

// Has three outcomes: a database error, an empty optional when no row has the id, or both paths.
db::DbResult<std::optional<Location>> read_location(db::Connection& c, std::string_view id) {
  auto stmt = c.prepare("SELECT local_path, remote_path FROM sync_pairs WHERE id = ?1");
  if (!stmt) return db::sqlite_err(std::move(stmt).error());
  if (auto b = stmt->bind_text(1, id); !b) return db::sqlite_err(std::move(b).error());
  auto row = stmt->step();
  if (!row) return db::sqlite_err(std::move(row).error());
  if (!*row) return std::optional<Location>();
  auto local = stmt->read_text(0);
  if (!local) return db::sqlite_err(std::move(local).error());
  auto remote = stmt->read_text(1);
  if (!remote) return db::sqlite_err(std::move(remote).error());
  return std::optional<Location>(Location{std::move(*local), std::move(*remote)});
}

// Paths are compared as exact text: sending the stored path again is no move, but "/a/" against a
// stored "/a" is one.
bool moves(const Location& old, const db::SyncPairUpdate& update) {
  return (update.local_path && *update.local_path != old.local_path) ||
         (update.remote_path && *update.remote_path != old.remote_path);
}

db::DbResult<void> forget_history(db::Connection& c, std::string_view id, const std::string& now) {
  const std::vector<db::BindValue> pair = {std::string(id)};
  for (std::string_view sql : {"DELETE FROM file_metadata WHERE sync_pair_id = ?1",
                               // Resolved ones too: a decision about a path of the
                               // old folders must not be applied in the new ones.
                               "DELETE FROM conflicts WHERE sync_pair_id = ?1"}) {
    if (auto r = c.execute(sql, pair); !r) return db::sqlite_err(std::move(r).error());
  }
  const std::vector<db::BindValue> cancel = {std::string(id), std::string(kLocationChangedText),
                                             now};
  // Planned rows are kept and marked failed with a reason instead of being deleted; rows in
  // another status stay as they are. The values bind by position: ?1 is the id, ?2 the text, ?3
  // the time.
  auto r = c.execute(
      "UPDATE sync_operations SET status = 'failed', error_message = ?2, executed_at = ?3 "
      "WHERE sync_pair_id = ?1 AND status = 'planned'",
      cancel);
  if (!r) return db::sqlite_err(std::move(r).error());
  return ok();
}

}  // namespace

db::DbResult<AppliedPairUpdate> apply_pair_update(const db::DbPool& db, std::string_view id,
                                                  const db::SyncPairUpdate& update) {
  auto conn = db.checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  db::Connection& c = **conn;
  // Immediate mode takes SQLite's write lock at the start, so no other connection can change the
  // row between the read of the old location and the update.
  auto tx = db::Transaction::begin(c, db::Transaction::Mode::Immediate);
  if (!tx) return db::sqlite_err(std::move(tx).error());

  // Must come before the UPDATE, which overwrites the paths that moves() needs.
  auto old = read_location(c, id);
  if (!old) return err(std::move(old).error());
  const std::string now = rfc3339::now_text();
  const db::BuiltStatement q = db::build_sync_pair_update(id, update, now);
  auto changed = c.execute(q.sql, q.values);
  if (!changed) return db::sqlite_err(std::move(changed).error());
  // The test for a missing row also guards the dereference of the old location below.
  if (*changed == 0 || !old->has_value()) {
    return err(db::DbError::not_found(fmt::format("SyncPair {}", id)));
  }
  AppliedPairUpdate applied;
  applied.location_changed = moves(**old, update);
  if (applied.location_changed) {
    if (auto forgot = forget_history(c, id, now); !forgot) return err(std::move(forgot).error());
  }
  if (auto committed = tx->commit(); !committed) {
    return db::sqlite_err(std::move(committed).error());
  }
  return applied;
}

}  // namespace quorvane::commands::sync
