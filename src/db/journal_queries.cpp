// The operation journal: table sync_operations of sync-state.db.

#include <fmt/core.h>

#include <algorithm>

#include "base/rfc3339.h"
#include "db/db_pool.h"
#include "db/query_support.h"

namespace quorvane::db {
namespace {

// The error for an update by id that matched no row.
DbError operation_not_found(std::string_view id) {
  return DbError::not_found(fmt::format("SyncOperation {}", id));
}

}  // namespace

namespace detail {

// Opens no transaction of its own: a failure at a later row leaves the earlier ones inserted until
// the caller's transaction is dropped or rolled back, so call it inside one.
DbResult<void> insert_operation_rows(Connection& conn,
                                     const std::vector<SyncOperation>& operations) {
  if (operations.empty()) return ok();
  // The fourteen placeholders, the column list and the bind list below must agree in number and
  // order; a new column has to be added to all three.
  auto stmt = conn.prepare(fmt::format(
      "INSERT INTO sync_operations ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
      "?12, ?13, ?14)",
      kSyncOperationColumns));
  if (!stmt) return sqlite_err(std::move(stmt).error());
  for (const SyncOperation& o : operations) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
    // comes before each bind.
    stmt->reset();
    auto b = stmt->bind_views({o.id, o.batch_id, o.sync_pair_id, o.operation_type, o.direction,
                               o.source_path, o.target_path, o.file_size, view_opt(o.file_hash),
                               o.status, view_opt(o.error_message), view_opt(o.trash_path),
                               o.created_at, view_opt(o.executed_at)});
    if (!b) return sqlite_err(std::move(b).error());
    if (auto r = stmt->execute(); !r) return sqlite_err(std::move(r).error());
  }
  return ok();
}

}  // namespace detail

// An error in any row returns before the commit, on which keeping the rows depends. conn is
// declared before tx because locals are destroyed in reverse order: the transaction has to end
// before its connection goes back to the pool.
DbResult<void> DbPool::insert_operations(const std::vector<SyncOperation>& operations) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  auto tx = Transaction::begin(conn->get());
  if (!tx) return sqlite_err(std::move(tx).error());
  if (auto w = detail::insert_operation_rows(conn->get(), operations); !w) return w;
  if (auto c = tx->commit(); !c) return sqlite_err(std::move(c).error());
  return ok();
}

DbResult<void> DbPool::update_operation_status(
    std::string_view id, std::string_view status,
    const std::optional<std::string>& error_message) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  // Read after the checkout, so a wait for a connection does not make the time too early. It is
  // stamped for whatever status is passed, not only for final ones.
  const std::string now = rfc3339::now_text();
  // All three columns every time: a change without a message clears an
  // earlier one.
  auto r = (*conn)->execute(
      "UPDATE sync_operations SET status = ?1, error_message = ?2, executed_at = ?3 "
      "WHERE id = ?4",
      {std::string(status), bind_opt(error_message), now, std::string(id)});
  if (!r) return sqlite_err(std::move(r).error());
  // SQLite counts a matched row as changed even when its values stay the same, so zero means that
  // the id does not exist.
  if (*r == 0) return err(operation_not_found(id));
  return ok();
}

// One unknown id fails the whole call: with ids a, b and x, where x has no row, a and b are
// updated first, then x changes nothing and the return comes before the commit. The current status
// is not checked, and an id given twice is simply updated twice.
DbResult<void> DbPool::mark_operations_completed(const std::vector<std::string>& ids) const {
  if (ids.empty()) return ok();
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  auto tx = Transaction::begin(conn->get());
  if (!tx) return sqlite_err(std::move(tx).error());
  auto stmt = (*conn)->prepare(
      "UPDATE sync_operations SET status = 'completed', error_message = NULL, executed_at = ?1 "
      "WHERE id = ?2");
  if (!stmt) return sqlite_err(std::move(stmt).error());
  // Read once, so that all rows of the call share one executed_at.
  const std::string now = rfc3339::now_text();
  for (const std::string& id : ids) {
    stmt->reset();
    if (auto b = stmt->bind_views({now, id}); !b) return sqlite_err(std::move(b).error());
    auto changed = stmt->execute();
    if (!changed) return sqlite_err(std::move(changed).error());
    if (*changed == 0) return err(operation_not_found(id));
  }
  if (auto c = tx->commit(); !c) return sqlite_err(std::move(c).error());
  return ok();
}

// Leaves status and executed_at as they are; an unknown id is an error.
DbResult<void> DbPool::set_operation_trash_path(std::string_view id,
                                                std::string_view trash_path) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  auto r = (*conn)->execute("UPDATE sync_operations SET trash_path = ?1 WHERE id = ?2",
                            {std::string(trash_path), std::string(id)});
  if (!r) return sqlite_err(std::move(r).error());
  if (*r == 0) return err(operation_not_found(id));
  return ok();
}

DbResult<std::vector<SyncOperation>> DbPool::get_batch_operations(std::string_view batch_id) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  // A batch can hold a row per file of a large tree: counted first, the list
  // is made once at its size instead of grown through copies of itself.
  std::size_t expected = 0;
  {
    // The block ends this statement before the list is read. It is stepped to its one row but not
    // to its end, and SQLite holds a read open for such a statement until it is reset or
    // finalized.
    auto count = (*conn)->prepare("SELECT COUNT(*) FROM sync_operations WHERE batch_id = ?1");
    if (!count) return sqlite_err(std::move(count).error());
    if (auto b = count->bind_text(1, batch_id); !b) return sqlite_err(std::move(b).error());
    // COUNT(*) without GROUP BY yields one row even for an unknown batch, with the value 0.
    auto row = count->step();
    if (!row) return sqlite_err(std::move(row).error());
    auto n = count->read_i64(0);
    if (!n) return sqlite_err(std::move(n).error());
    // Clamped before the cast, since a negative number would turn into a huge size. The count and
    // the select share no explicit transaction, so this is a size hint and not a promise of how
    // many rows follow.
    expected = static_cast<std::size_t>(std::max<std::int64_t>(*n, 0));
  }
  // The rows of one batch usually share one created_at; rowid keeps them in
  // the order they were planned, which execution and undo rely on.
  auto stmt = (*conn)->prepare(
      fmt::format("SELECT {} FROM sync_operations WHERE batch_id = ?1 ORDER BY created_at, rowid",
                  kSyncOperationColumns));
  if (!stmt) return sqlite_err(std::move(stmt).error());
  if (auto b = stmt->bind_text(1, batch_id); !b) return sqlite_err(std::move(b).error());
  // An unknown batch gives an empty list, not an error.
  return detail::read_list<SyncOperation>(*stmt, read_sync_operation, expected);
}

namespace {

// Collects column 0 of each row, so the SQL must select the wanted text first, and values must
// follow the order of its placeholders. The connection is passed by reference and stays checked
// out by the caller while the rows are read.
DbResult<std::vector<std::string>> read_texts(PooledConnection& conn, std::string_view sql,
                                              const std::vector<BindValue>& values) {
  auto stmt = conn->prepare(sql);
  if (!stmt) return sqlite_err(std::move(stmt).error());
  if (auto b = stmt->bind_all(values); !b) return sqlite_err(std::move(b).error());
  return detail::read_list<std::string>(*stmt,
                                        [](const Statement& row) { return row.read_text(0); });
}

}  // namespace

// A batch may hold rows of several pairs, hence both filters. For one pair's rows in the states
// planned, completed, planned, it gives the ids of the first and third.
DbResult<std::vector<std::string>> DbPool::get_planned_operation_ids(
    std::string_view batch_id, std::string_view sync_pair_id) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  return read_texts(*conn,
                    "SELECT id FROM sync_operations WHERE batch_id = ?1 AND sync_pair_id = ?2 "
                    "AND status = 'planned' ORDER BY created_at, rowid",
                    {std::string(batch_id), std::string(sync_pair_id)});
}

// Not limited to one pair, and a path that several rows share appears once for each of them.
DbResult<std::vector<std::string>> DbPool::get_batch_target_paths(std::string_view batch_id,
                                                                  std::string_view status) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  return read_texts(*conn,
                    "SELECT target_path FROM sync_operations WHERE batch_id = ?1 AND status = ?2 "
                    "ORDER BY created_at, rowid",
                    {std::string(batch_id), std::string(status)});
}

DbResult<std::vector<std::string>> DbPool::get_incomplete_batch_ids() const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  // The filter runs before the grouping: a batch with rows completed, failed and planned is listed
  // once, one with only completed and failed rows not at all. For the same reason MIN(created_at)
  // is the time of the oldest unfinished row, not of the batch's first row; MIN(rowid) settles
  // equal times.
  auto stmt = (*conn)->prepare(
      "SELECT batch_id FROM sync_operations WHERE status NOT IN (?1, ?2, ?3) "
      "GROUP BY batch_id ORDER BY MIN(created_at), MIN(rowid)");
  if (!stmt) return sqlite_err(std::move(stmt).error());
  if (auto b = stmt->bind_all(
          {std::string("completed"), std::string("failed"), std::string("rolled_back")});
      !b) {
    return sqlite_err(std::move(b).error());
  }
  return detail::read_list<std::string>(*stmt,
                                        [](const Statement& row) { return row.read_text(0); });
}

}  // namespace quorvane::db
