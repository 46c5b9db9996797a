// Conflicts: table conflicts of sync-state.db, and the reconciliation of a
// preview's freshly detected conflicts with the stored ones.

#include <fmt/core.h>

#include <unordered_set>

#include "base/rfc3339.h"
#include "db/db_pool.h"
#include "db/query_support.h"

namespace quorvane::db {
namespace {

// Stores sync conflicts and brings them in line with each new detection. reconcile_conflicts
// compares a pair's unresolved rows with the fresh list: rows no longer detected are deleted,
// persisting ones get the new file data, and the rest are inserted and reported. resolve_conflict
// puts a choice on a row, which takes it out of that comparison and, if the choice is not empty,
// into get_conflict_resolutions. hold_conflict goes the other way and replaces the path's rows
// with one unresolved row. A NULL resolution is what marks a conflict as open.
DbResult<void> insert_conflict_row(Connection& conn, const Conflict& c) {
  auto r = conn.execute(
      fmt::format("INSERT INTO conflicts ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                  "?11, ?12)",
                  kConflictColumns),
      {c.id, c.sync_pair_id, c.relative_path, bind_opt(c.local_size), bind_opt(c.local_mod_time),
       bind_opt(c.local_hash), bind_opt(c.remote_size), bind_opt(c.remote_mod_time),
       bind_opt(c.remote_hash), bind_opt(c.resolution), c.detected_at, bind_opt(c.resolved_at)});
  if (!r) return sqlite_err(std::move(r).error());
  return ok();
}

// Filled in by delete_by_paths, so it must keep ?1 for the pair id and one pair of braces. It does
// not test resolution: resolved rows go as well.
constexpr std::string_view kDeleteConflictsByPaths =
    "DELETE FROM conflicts WHERE sync_pair_id = ?1 AND relative_path IN ({})";

// Strips slashes at both ends and none inside: "/docs/a/" becomes "docs/a", and "/" becomes empty.
// The result is a view into the caller's text, which must outlive it.
std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool in_scope(std::string_view relative_path, std::string_view scope) {
  if (scope.empty()) return true;
  const std::string_view path = trim_slashes(relative_path);
  // The character after the scope must be a slash, or "docs" would also take in "docs2/a"; "docs"
  // itself and "docs/a" match. The size test comes first and keeps path[scope.size()] in range.
  return path == scope || (path.size() > scope.size() && path.substr(0, scope.size()) == scope &&
                           path[scope.size()] == '/');
}

struct StoredConflict {
  // The row's key, by which reconcile_conflicts later updates or deletes it.
  std::string id;
  std::string detected_at;
};

}  // namespace

DbResult<std::vector<std::string>> DbPool::reconcile_conflicts(
    std::string_view sync_pair_id, const std::optional<std::string>& folder,
    const std::vector<Conflict>& conflicts) const {
  // No folder, or one made of slashes only, gives an empty scope, which covers the whole pair. The
  // view points into folder.
  const std::string_view scope = folder ? trim_slashes(*folder) : std::string_view();

  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  auto tx = Transaction::begin(conn->get());
  if (!tx) return sqlite_err(std::move(tx).error());

  // Stored side: the pair's unresolved rows within the scope, by exact path;
  // of two rows with one path the one read last takes part.
  std::unordered_map<std::string, StoredConflict> stored;
  std::vector<std::string> stored_order;
  {
    // stmt lives only in this block, so the read is over before the writes below begin.
    auto stmt = (*conn)->prepare(
        "SELECT id, relative_path, detected_at FROM conflicts "
        "WHERE sync_pair_id = ?1 AND resolution IS NULL");
    if (!stmt) return sqlite_err(std::move(stmt).error());
    if (auto b = stmt->bind_text(1, sync_pair_id); !b) return sqlite_err(std::move(b).error());
    for (;;) {
      auto row = stmt->step();
      // A half-read stored side would leave rows neither updated nor deleted
      // and insert their paths a second time: fail the whole call instead.
      if (!row) return sqlite_err(std::move(row).error());
      if (!*row) break;
      auto id = stmt->read_text(0);
      auto path = stmt->read_text(1);
      auto detected = stmt->read_text(2);
      if (!id || !path || !detected) continue;
      // A row outside the scope never enters stored, so a preview of one folder neither updates
      // nor deletes conflicts elsewhere.
      if (!in_scope(*path, scope)) continue;
      auto [it, inserted] =
          stored.insert_or_assign(*path, StoredConflict{std::move(*id), std::move(*detected)});
      // Pushed only for a new path, so stored_order lists a path once even if several rows share
      // it.
      if (inserted) stored_order.push_back(it->first);
    }
  }

  std::unordered_set<std::string> fresh;
  for (const Conflict& c : conflicts) fresh.insert(c.relative_path);

  for (const std::string& path : stored_order) {
    // A stored path missing from the fresh list is no longer in conflict. An empty conflicts list
    // therefore deletes the row held for each stored path.
    if (fresh.count(path) != 0) continue;
    if (auto r = (*conn)->execute("DELETE FROM conflicts WHERE id = ?1", {stored.at(path).id});
        !r) {
      return sqlite_err(std::move(r).error());
    }
  }

  std::vector<std::string> inserted_paths;
  // With a and b stored and b and c detected, a was deleted above, b is updated here, c is
  // inserted, and the call returns only c.
  for (const Conflict& c : conflicts) {
    const auto it = stored.find(c.relative_path);
    if (it != stored.end()) {
      // The conflict persists: it keeps its id and first detection time.
      auto r = (*conn)->execute(
          "UPDATE conflicts SET local_size = ?2, local_mod_time = ?3, local_hash = ?4, "
          "remote_size = ?5, remote_mod_time = ?6, remote_hash = ?7 WHERE id = ?1",
          {it->second.id, bind_opt(c.local_size), bind_opt(c.local_mod_time),
           bind_opt(c.local_hash), bind_opt(c.remote_size), bind_opt(c.remote_mod_time),
           bind_opt(c.remote_hash)});
      if (!r) return sqlite_err(std::move(r).error());
      continue;
    }
    if (auto r = insert_conflict_row(conn->get(), c); !r) return err(std::move(r).error());
    inserted_paths.push_back(c.relative_path);
  }

  if (auto cm = tx->commit(); !cm) return sqlite_err(std::move(cm).error());
  return inserted_paths;
}

DbResult<std::unordered_map<std::string, std::string>> DbPool::get_conflict_resolutions(
    std::string_view sync_pair_id) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  auto stmt = (*conn)->prepare(
      "SELECT relative_path, resolution FROM conflicts "
      "WHERE sync_pair_id = ?1 AND resolution IS NOT NULL AND resolution != ''");
  if (!stmt) return sqlite_err(std::move(stmt).error());
  if (auto b = stmt->bind_text(1, sync_pair_id); !b) return sqlite_err(std::move(b).error());
  std::unordered_map<std::string, std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto path = stmt->read_text(0);
    auto resolution = stmt->read_text(1);
    // The query sets no order; if a path has several resolved rows, the one read last supplies its
    // resolution.
    if (path && resolution) out[std::move(*path)] = std::move(*resolution);
  }
  return out;
}

DbResult<std::vector<Conflict>> DbPool::list_unresolved_conflicts() const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  auto stmt = (*conn)->prepare(
      fmt::format("SELECT {} FROM conflicts WHERE resolution IS NULL ORDER BY detected_at DESC",
                  kConflictColumns));
  if (!stmt) return sqlite_err(std::move(stmt).error());
  return detail::read_list<Conflict>(*stmt, read_conflict);
}

DbResult<void> DbPool::resolve_conflict(std::string_view id, std::string_view resolution) const {
  // Taken before the checkout, so a wait for a connection does not move resolved_at.
  const std::string now = rfc3339::now_text();
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  // An earlier resolution is not tested for: a second call replaces both the choice and its time.
  auto r = (*conn)->execute("UPDATE conflicts SET resolution = ?1, resolved_at = ?2 WHERE id = ?3",
                            {std::string(resolution), now, std::string(id)});
  if (!r) return sqlite_err(std::move(r).error());
  // SQLite counts a matched row as changed even if its values stay the same, so zero means that no
  // row has this id.
  if (*r == 0) return err(DbError::not_found(fmt::format("Conflict {}", id)));
  return ok();
}

DbResult<void> DbPool::delete_conflicts_by_paths(
    std::string_view sync_pair_id, const std::vector<std::string>& relative_paths) const {
  return delete_by_paths(kDeleteConflictsByPaths, sync_pair_id, relative_paths);
}

DbResult<void> DbPool::hold_conflict(const Conflict& c) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  auto tx = Transaction::begin(conn->get());
  if (!tx) return sqlite_err(std::move(tx).error());
  // Takes resolved and unresolved rows alike. It shares a transaction with the insert, so a failed
  // insert does not commit the loss of the old rows.
  if (auto r =
          (*conn)->execute("DELETE FROM conflicts WHERE sync_pair_id = ?1 AND relative_path = ?2",
                           {c.sync_pair_id, c.relative_path});
      !r) {
    return sqlite_err(std::move(r).error());
  }
  // Held unresolved: an older choice for the path must not decide it.
  Conflict held = c;
  held.resolution.reset();
  held.resolved_at.reset();
  if (auto r = insert_conflict_row(conn->get(), held); !r) return r;
  if (auto cm = tx->commit(); !cm) return sqlite_err(std::move(cm).error());
  return ok();
}

}  // namespace quorvane::db
