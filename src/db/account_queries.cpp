// Accounts: table accounts of sync-state.db.

#include <fmt/core.h>

#include "base/rfc3339.h"
#include "db/db_pool.h"
#include "db/query_support.h"

namespace quorvane::db {
namespace {

// The shared text of the updates below for an id that matches no row.
DbError account_not_found(std::string_view id) {
  return DbError::not_found(fmt::format("Account {}", id));
}

}  // namespace

// An unknown id is an empty optional and not an error; errors are left for a failed checkout or a
// statement that cannot be prepared.
DbResult<std::optional<Account>> DbPool::get_account(std::string_view id) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  auto stmt =
      (*conn)->prepare(fmt::format("SELECT {} FROM accounts WHERE id = ?1", kAccountColumns));
  if (!stmt) return sqlite_err(std::move(stmt).error());
  // After preparation every failure reads as "no such account".
  if (!stmt->bind_text(1, id)) return std::optional<Account>();
  auto row = stmt->step();
  // The first test is a failed step, the second a query that ended without a row.
  if (!row || !*row) return std::optional<Account>();
  auto account = read_account(*stmt);
  if (!account) return std::optional<Account>();
  return std::optional<Account>(std::move(*account));
}

DbResult<std::vector<Account>> DbPool::list_accounts() const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  // Accounts with an equal created_at come in no fixed order, since there is no second sort key.
  auto stmt =
      (*conn)->prepare(fmt::format("SELECT {} FROM accounts ORDER BY created_at", kAccountColumns));
  if (!stmt) return sqlite_err(std::move(stmt).error());
  return detail::read_list<Account>(*stmt, read_account);
}

DbResult<void> DbPool::insert_account(const Account& a) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  auto r = (*conn)->execute(
      fmt::format("INSERT INTO accounts ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)", kAccountColumns),
      {a.id, a.name, a.provider, a.rclone_remote_name, a.status, bind_opt(a.last_sync_at),
       a.created_at});
  if (!r) return sqlite_err(std::move(r).error());
  return ok();
}

DbResult<void> DbPool::rename_account(std::string_view id, std::string_view new_name) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  auto r = (*conn)->execute("UPDATE accounts SET name = ?1 WHERE id = ?2",
                            {std::string(new_name), std::string(id)});
  if (!r) return sqlite_err(std::move(r).error());
  // SQLite counts a matched row as changed even if the new value equals the old one. Zero
  // therefore means that the id does not exist, and renaming an account to its present name
  // succeeds.
  if (*r == 0) return err(account_not_found(id));
  return ok();
}

// Stores the status text as given, without checking it against a list of known values.
DbResult<void> DbPool::update_account_status(std::string_view id, std::string_view status) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  auto r = (*conn)->execute("UPDATE accounts SET status = ?1 WHERE id = ?2",
                            {std::string(status), std::string(id)});
  if (!r) return sqlite_err(std::move(r).error());
  if (*r == 0) return err(account_not_found(id));
  return ok();
}

DbResult<void> DbPool::update_account_last_sync(std::string_view id) const {
  // The time is taken before the connection is checked out, so the stored value marks the moment
  // of the call and not the end of a wait.
  const std::string now = rfc3339::now_text();
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  auto r = (*conn)->execute("UPDATE accounts SET last_sync_at = ?1 WHERE id = ?2",
                            {now, std::string(id)});
  if (!r) return sqlite_err(std::move(r).error());
  if (*r == 0) return err(account_not_found(id));
  return ok();
}

// Must run before delete_account: both statements find their rows through sync_pairs, and once the
// pairs are gone the subqueries match nothing. An account without pairs deletes nothing and still
// succeeds.
DbResult<void> DbPool::delete_account_history(std::string_view account_id) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  // Two independent statements: a failure of the second leaves the first
  // done, and running the call again completes it.
  const std::vector<BindValue> id = {std::string(account_id)};
  if (auto r = (*conn)->execute("DELETE FROM sync_operations WHERE sync_pair_id IN "
                                "(SELECT id FROM sync_pairs WHERE account_id = ?1)",
                                id);
      !r) {
    return sqlite_err(std::move(r).error());
  }
  // Uses the same subquery as above, which still works because the first statement removed
  // operations and left the pairs in place.
  if (auto r = (*conn)->execute("DELETE FROM conflicts WHERE sync_pair_id IN "
                                "(SELECT id FROM sync_pairs WHERE account_id = ?1)",
                                id);
      !r) {
    return sqlite_err(std::move(r).error());
  }
  return ok();
}

// The number of deleted rows is not looked at, so an unknown id succeeds, unlike in the updates
// above, and a repeated call does no harm. An account that still has operations or conflicts comes
// back as a SQLite error with its row kept.
DbResult<void> DbPool::delete_account(std::string_view id) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  // The pairs and their baseline go with the account through the foreign
  // keys; operations and conflicts block it until delete_account_history.
  if (auto r = (*conn)->execute("DELETE FROM accounts WHERE id = ?1", {std::string(id)}); !r) {
    return sqlite_err(std::move(r).error());
  }
  return ok();
}

}  // namespace quorvane::db
