/*
 * Stores a batch's rows after checking, under the same write lock, that the pair's stored folders
 * still lead to where the batch worked. write_batch_baseline drives the sequence: begin, check,
 * upsert, delete stale rows, clear conflicts, commit. The check reads the folders through the
 * connection that holds the transaction, and pair_works_in compares them without touching the
 * store. A caller with its own open transaction can use pair_still_works_in alone.
 */
#include "sync_engine/baseline_save.h"

#include <algorithm>
#include <optional>

#include "db/db_pool.h"
#include "db/sqlite.h"
#include "sync_engine/preview.h"

namespace quorvane::sync_engine::orchestrator {
namespace {

constexpr std::string_view kReadFolders =
    "SELECT local_path, remote_path FROM sync_pairs WHERE id = ?1";

constexpr std::string_view kDeleteRow =
    "DELETE FROM file_metadata WHERE sync_pair_id = ?1 AND relative_path = ?2";
constexpr std::string_view kDeleteConflicts =
    "DELETE FROM conflicts WHERE sync_pair_id = ?1 AND relative_path = ?2";

struct Folders {
  std::string local_path;
  std::string remote_path;
};

// Has three outcomes: an error when the store fails, an empty optional when no pair has this id,
// and otherwise both folders. Keeping the first two apart lets a deleted pair count as moved and
// not as a failure.
db::DbResult<std::optional<Folders>> read_folders(db::Connection& c, std::string_view pair_id) {
  auto stmt = c.prepare(kReadFolders);
  if (!stmt) return db::sqlite_err(std::move(stmt).error());
  if (auto b = stmt->bind_text(1, pair_id); !b) return db::sqlite_err(std::move(b).error());
  auto row = stmt->step();
  if (!row) return db::sqlite_err(std::move(row).error());
  if (!*row) return std::optional<Folders>();
  auto local = stmt->read_text(0);
  if (!local) return db::sqlite_err(std::move(local).error());
  auto remote = stmt->read_text(1);
  if (!remote) return db::sqlite_err(std::move(remote).error());
  return std::optional<Folders>(Folders{std::move(*local), std::move(*remote)});
}

// Runs `sql` once per path with the pair id as ?1 and the path as ?2.
db::DbResult<void> per_path(db::Connection& c, std::string_view sql, std::string_view pair_id,
                            const std::vector<std::string>& paths) {
  // An empty list returns before the statement is prepared.
  if (paths.empty()) return ok();
  auto stmt = c.prepare(sql);
  if (!stmt) return db::sqlite_err(std::move(stmt).error());
  for (const auto& path : paths) {
    // The statement is prepared once and reused, and SQLite refuses new bindings on a statement
    // that has been stepped until it is reset.
    stmt->reset();
    if (auto b = stmt->bind_all({std::string(pair_id), path}); !b) {
      return db::sqlite_err(std::move(b).error());
    }
    if (auto r = stmt->execute(); !r) return db::sqlite_err(std::move(r).error());
  }
  return ok();
}

}  // namespace

bool pair_works_in(std::string_view local_path, std::string_view remote_path,
                   const ResolvedLocation& where, const std::vector<std::string>& paths) {
  auto parsed = parse_remote_location(remote_path);
  // A stored remote path that cannot be parsed counts as a mismatch, so the callers write nothing
  // for it.
  if (!parsed || parsed->fs != where.remote_fs) return false;
  // Both folders must be equal as text once single_file_resolution has split them; a match on one
  // side is not enough.
  const auto same = [&](const SingleFileResolution& r) {
    return r.remote_folder == where.remote_path && r.local_folder == where.local_path;
  };
  // The arguments do not say which kind of pair this is, so both readings are tried. The folder
  // reading comes first and accepts any paths.
  if (same(single_file_resolution(parsed->path, local_path, false))) return true;
  const SingleFileResolution file = single_file_resolution(parsed->path, local_path, true);
  // For a pair of the one file notes.txt, the paths {notes.txt} pass and {notes.txt, b.txt} do
  // not. all_of is true for an empty list, so without paths the matching folders decide.
  return same(file) && std::all_of(paths.begin(), paths.end(),
                                   [&](const std::string& p) { return p == *file.file_name; });
}

db::DbResult<bool> pair_still_works_in(db::Connection& c, std::string_view pair_id,
                                       const ResolvedLocation& where,
                                       const std::vector<std::string>& paths) {
  auto folders = read_folders(c, pair_id);
  if (!folders) return err(std::move(folders).error());
  return folders->has_value() &&
         pair_works_in((*folders)->local_path, (*folders)->remote_path, where, paths);
}

db::DbResult<BaselineWrite> write_batch_baseline(const db::DbPool& db, std::string_view pair_id,
                                                 const ResolvedLocation& where,
                                                 const std::vector<db::FileMetadata>& rows,
                                                 const std::vector<std::string>& stale,
                                                 const std::vector<std::string>& conflict_paths) {
  auto conn = db.checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  db::Connection& c = **conn;
  // Immediate takes the write lock before the folders are read, so no other connection can change
  // them until this transaction ends.
  auto tx = db::Transaction::begin(c, db::Transaction::Mode::Immediate);
  if (!tx) return db::sqlite_err(std::move(tx).error());

  // The check covers the paths whose rows would change: those to be dropped and those to be
  // stored.
  std::vector<std::string> touched = stale;
  for (const auto& row : rows) touched.push_back(row.relative_path);
  auto works = pair_still_works_in(c, pair_id, where, touched);
  if (!works) return err(std::move(works).error());
  // Must come before the upsert: from here on the writes assume the folders match.
  if (!*works) return BaselineWrite::PairMoved;

  // The stale rows are deleted after the upsert, so a path found in both lists ends up without a
  // row.
  if (auto r = db::upsert_file_metadata_rows(c, rows); !r) return err(std::move(r).error());
  if (auto r = per_path(c, kDeleteRow, pair_id, stale); !r) return err(std::move(r).error());
  if (auto r = per_path(c, kDeleteConflicts, pair_id, conflict_paths); !r) {
    return err(std::move(r).error());
  }
  // Until this succeeds nothing counts as written; a failed commit is reported as an error, which
  // lets save_baseline try the whole batch again.
  if (auto committed = tx->commit(); !committed) {
    return db::sqlite_err(std::move(committed).error());
  }
  return BaselineWrite::Written;
}

}  // namespace quorvane::sync_engine::orchestrator
