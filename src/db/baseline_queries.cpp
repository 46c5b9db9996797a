// The file baseline: table file_metadata of sync-state.db, and the chunked
// deletion by paths it shares with the conflicts table.

#include <fmt/core.h>

#include "db/db_pool.h"
#include "db/query_support.h"
#include "db/sql_builders.h"

namespace quorvane::db {
namespace {

// Keeps the last known state of a pair's files by relative path, and reads or deletes rows by path
// lists that may be too long for one statement. Such lists go through in_path_chunks, which cuts
// them up and calls back once per piece inside a single transaction, while chunk_values supplies
// the matching bindings. delete_by_paths does not know its table: the template its caller passes
// names it. The upsert leaves the id of an existing row as it was, because id is not among the
// columns it sets.
constexpr std::string_view kUpsertFileMetadata =
    "INSERT INTO file_metadata (id, sync_pair_id, relative_path, local_hash, remote_hash, "
    "local_size, remote_size, local_mod_time, remote_mod_time, synced_at, status)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)\n"
    "ON CONFLICT(sync_pair_id, relative_path) DO UPDATE SET\n"
    "local_hash = excluded.local_hash,\n"
    "remote_hash = excluded.remote_hash,\n"
    "local_size = excluded.local_size,\n"
    "remote_size = excluded.remote_size,\n"
    "local_mod_time = excluded.local_mod_time,\n"
    "remote_mod_time = excluded.remote_mod_time,\n"
    "synced_at = excluded.synced_at,\n"
    "status = excluded.status";

// Template for delete_by_paths: the braces take the placeholders of one chunk, ?2 and ?3 for two
// paths.
constexpr std::string_view kDeleteFileMetadataByPaths =
    "DELETE FROM file_metadata WHERE sync_pair_id = ?1 AND relative_path IN ({})";

// The values of one chunk of a statement on paths: ?1 the pair id, ?2 to
// ?(n + 1) the paths from `start`.
std::vector<BindValue> chunk_values(std::string_view sync_pair_id,
                                    const std::vector<std::string>& relative_paths,
                                    std::size_t start, std::size_t n) {
  std::vector<BindValue> values;
  // The pair id takes a placeholder too, so n paths need n + 1 values: start 4 and n 2 give the
  // pair id, then the paths at index 4 and 5.
  values.reserve(n + 1);
  values.emplace_back(std::in_place_type<std::string>, sync_pair_id);
  for (std::size_t i = start; i < start + n; ++i) {
    values.emplace_back(std::in_place_type<std::string>, relative_paths[i]);
  }
  return values;
}

// Runs `step(start, n)` for each chunk of `count` paths that one statement's
// placeholders can take, all in one transaction.
template <class Step>
DbResult<void> in_path_chunks(Connection& conn, std::size_t count, Step step) {
  auto tx = Transaction::begin(conn);
  if (!tx) return sqlite_err(std::move(tx).error());
  // The last chunk takes what is left: if kPathsPerChunk were 500, 1200 paths would give the steps
  // (0, 500), (500, 500) and (1000, 200).
  for (std::size_t start = 0; start < count; start += kPathsPerChunk) {
    // A failing step returns before the commit, so the chunks before it are not committed on their
    // own.
    if (auto r = step(start, std::min(kPathsPerChunk, count - start)); !r) return r;
  }
  if (auto c = tx->commit(); !c) return sqlite_err(std::move(c).error());
  return ok();
}

}  // namespace

DbResult<std::vector<FileMetadata>> DbPool::get_file_metadata(std::string_view sync_pair_id) const {
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  auto stmt = (*conn)->prepare(
      fmt::format("SELECT {} FROM file_metadata WHERE sync_pair_id = ?1 ORDER BY relative_path",
                  kFileMetadataColumns));
  if (!stmt) return sqlite_err(std::move(stmt).error());
  if (auto b = stmt->bind_text(1, sync_pair_id); !b) return sqlite_err(std::move(b).error());
  return detail::read_list<FileMetadata>(*stmt, read_file_metadata);
}

// A path without a stored row is simply absent from the result, and no order is set within a
// chunk, so callers must match by relative_path and not by position. A path listed twice gives its
// row twice if the two copies fall into different chunks.
DbResult<std::vector<FileMetadata>> DbPool::get_file_metadata_at(
    std::string_view sync_pair_id, const std::vector<std::string>& relative_paths) const {
  std::vector<FileMetadata> out;
  if (relative_paths.empty()) return out;
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  // One view of the table for all chunks.
  auto read = in_path_chunks(
      conn->get(), relative_paths.size(), [&](std::size_t start, std::size_t n) -> DbResult<void> {
        // ?1 is the pair id; the chunk's paths are ?2 to ?(n + 1).
        auto stmt = (*conn)->prepare(fmt::format(
            "SELECT {} FROM file_metadata WHERE sync_pair_id = ?1 AND relative_path IN ({})",
            kFileMetadataColumns, numbered_placeholders(2, n)));
        // stmt is local to the step, so it is gone before in_path_chunks commits.
        if (!stmt) return sqlite_err(std::move(stmt).error());
        if (auto b = stmt->bind_all(chunk_values(sync_pair_id, relative_paths, start, n)); !b) {
          return sqlite_err(std::move(b).error());
        }
        for (auto& row : detail::read_list<FileMetadata>(*stmt, read_file_metadata)) {
          out.push_back(std::move(row));
        }
        return ok();
      });
  if (!read) return err(std::move(read).error());
  return out;
}

// Opens no transaction: the caller must hold one if the rows are to stand or fall together, as
// upsert_file_metadata does. Of two rows with the same pair and path, the values of the later one
// remain.
DbResult<void> upsert_file_metadata_rows(Connection& conn, const std::vector<FileMetadata>& rows) {
  if (rows.empty()) return ok();
  auto stmt = conn.prepare(kUpsertFileMetadata);
  if (!stmt) return sqlite_err(std::move(stmt).error());
  for (const FileMetadata& m : rows) {
    // SQLite rejects new bindings on a statement that was stepped and not reset. On the first pass
    // this changes nothing.
    stmt->reset();
    auto b = stmt->bind_views({m.id, m.sync_pair_id, m.relative_path, view_opt(m.local_hash),
                               view_opt(m.remote_hash), m.local_size, m.remote_size,
                               view_opt(m.local_mod_time), view_opt(m.remote_mod_time),
                               view_opt(m.synced_at), m.status});
    if (!b) return sqlite_err(std::move(b).error());
    if (auto r = stmt->execute(); !r) return sqlite_err(std::move(r).error());
  }
  return ok();
}

DbResult<void> DbPool::upsert_file_metadata(const std::vector<FileMetadata>& rows) const {
  if (rows.empty()) return ok();
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  auto tx = Transaction::begin(conn->get());
  if (!tx) return sqlite_err(std::move(tx).error());
  // The statement is finalized inside the call, before the commit.
  if (auto r = upsert_file_metadata_rows(conn->get(), rows); !r) return r;
  if (auto c = tx->commit(); !c) return sqlite_err(std::move(c).error());
  return ok();
}

DbResult<void> DbPool::delete_file_metadata_by_paths(
    std::string_view sync_pair_id, const std::vector<std::string>& relative_paths) const {
  return delete_by_paths(kDeleteFileMetadataByPaths, sync_pair_id, relative_paths);
}

// statement_template becomes SQL text, so it must be a constant of the program, with ?1 for the
// pair id and one pair of braces for the paths. The paths themselves are bound as values. A path
// that matches no row is not an error.
DbResult<void> DbPool::delete_by_paths(std::string_view statement_template,
                                       std::string_view sync_pair_id,
                                       const std::vector<std::string>& relative_paths) const {
  if (relative_paths.empty()) return ok();
  auto conn = checkout_sync_state();
  if (!conn) return err(std::move(conn).error());
  return in_path_chunks(
      conn->get(), relative_paths.size(), [&](std::size_t start, std::size_t n) -> DbResult<void> {
        // ?1 is the pair id; the chunk's paths are ?2 to ?(n + 1).
        const std::string sql =
            fmt::format(fmt::runtime(statement_template), numbered_placeholders(2, n));
        if (auto r = (*conn)->execute(sql, chunk_values(sync_pair_id, relative_paths, start, n));
            !r) {
          return sqlite_err(std::move(r).error());
        }
        return ok();
      });
}

}  // namespace quorvane::db
