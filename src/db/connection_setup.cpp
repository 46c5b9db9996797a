#include "db/connection_setup.h"

namespace quorvane::db {
namespace {

SqlResult<void> apply(Connection& conn, std::chrono::milliseconds busy_timeout, bool foreign_keys) {
  // The busy timeout comes first: switching a new file to WAL takes a lock,
  // and two processes opening the same new file (the window app and the
  // terminal client start together) must wait for each other rather than
  // fail at once with SQLITE_BUSY.
  conn.set_busy_timeout(static_cast<int>(busy_timeout.count()));
  // The journal mode the pragma answers is not examined.
  if (auto r = conn.execute_batch("PRAGMA journal_mode = wal"); !r) return r;
  if (foreign_keys) {
    if (auto r = conn.execute_batch("PRAGMA foreign_keys = ON"); !r) return r;
  }
  if (auto r = conn.execute_batch("PRAGMA synchronous = NORMAL"); !r) return r;
  if (auto r = conn.execute_batch("PRAGMA cache_size = -2000"); !r) return r;
  return conn.execute_batch("PRAGMA temp_store = MEMORY");
}

}  // namespace

SqlResult<void> SyncStateCustomizer::on_acquire(Connection& conn) const {
  return apply(conn, busy_timeout, true);
}

SqlResult<void> LogsCustomizer::on_acquire(Connection& conn) const {
  return apply(conn, busy_timeout, false);
}

}  // namespace quorvane::db
