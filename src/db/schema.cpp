/*
 * Brings the sync-state and log databases up to the schema the program expects, through numbered
 * SQL steps. Each database stores the number of its last applied step in its own schema_version
 * table. The runner reads that number, skips the steps it covers and applies the rest in order,
 * each in its own transaction together with the new number. A failed step therefore leaves the
 * earlier ones in place, and the next run resumes there.
 */
#include "db/schema.h"

#include <sqlite3.h>

#include "telemetry/log.h"

namespace quorvane::db {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::db::schema";

// A new database runs this script and then the later steps, so columns added by those steps must
// stay out of it: ADD COLUMN fails on a column that already exists. Metadata rows go away with
// their pair, but sync_operations and conflicts have no cascade, so with foreign keys enforced a
// pair cannot be deleted while such rows refer to it.
constexpr std::string_view kSyncStateBase = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS accounts (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    provider TEXT NOT NULL,
    rclone_remote_name TEXT NOT NULL UNIQUE,
    status TEXT NOT NULL DEFAULT 'idle',
    last_sync_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS sync_pairs (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    local_path TEXT NOT NULL,
    remote_path TEXT NOT NULL,
    sync_mode TEXT NOT NULL DEFAULT 'bidirectional',
    deletion_policy TEXT NOT NULL DEFAULT 'archive',
    change_detection TEXT NOT NULL DEFAULT 'safe',
    is_active INTEGER NOT NULL DEFAULT 1,
    max_deletion_guard INTEGER NOT NULL DEFAULT 50,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE(local_path, remote_path)
);

CREATE TABLE IF NOT EXISTS file_metadata (
    id TEXT PRIMARY KEY,
    sync_pair_id TEXT NOT NULL REFERENCES sync_pairs(id) ON DELETE CASCADE,
    relative_path TEXT NOT NULL,
    local_hash TEXT,
    remote_hash TEXT,
    local_size INTEGER NOT NULL DEFAULT 0,
    remote_size INTEGER NOT NULL DEFAULT 0,
    local_mod_time TEXT,
    remote_mod_time TEXT,
    synced_at TEXT,
    status TEXT NOT NULL DEFAULT 'synced',
    UNIQUE(sync_pair_id, relative_path)
);
CREATE INDEX IF NOT EXISTS idx_file_metadata_pair ON file_metadata(sync_pair_id);
CREATE INDEX IF NOT EXISTS idx_file_metadata_status ON file_metadata(status);

CREATE TABLE IF NOT EXISTS sync_operations (
    id TEXT PRIMARY KEY,
    batch_id TEXT NOT NULL,
    sync_pair_id TEXT NOT NULL REFERENCES sync_pairs(id),
    operation_type TEXT NOT NULL,
    direction TEXT NOT NULL,
    source_path TEXT NOT NULL,
    target_path TEXT NOT NULL,
    file_size INTEGER NOT NULL DEFAULT 0,
    file_hash TEXT,
    status TEXT NOT NULL DEFAULT 'planned',
    error_message TEXT,
    trash_path TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    executed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_sync_ops_batch ON sync_operations(batch_id);
CREATE INDEX IF NOT EXISTS idx_sync_ops_status ON sync_operations(status);

CREATE TABLE IF NOT EXISTS conflicts (
    id TEXT PRIMARY KEY,
    sync_pair_id TEXT NOT NULL REFERENCES sync_pairs(id),
    relative_path TEXT NOT NULL,
    local_size INTEGER,
    local_mod_time TEXT,
    local_hash TEXT,
    remote_size INTEGER,
    remote_mod_time TEXT,
    remote_hash TEXT,
    resolution TEXT,
    detected_at TEXT NOT NULL DEFAULT (datetime('now')),
    resolved_at TEXT
);

CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql";

// SQLite accepts a new NOT NULL column only with a non-null default, which existing rows then
// show. 'newest' matches SyncPair::default_conflict_resolution().
constexpr std::string_view kStep2 =
    "ALTER TABLE sync_pairs ADD COLUMN conflict_resolution TEXT NOT NULL DEFAULT 'newest';";

// Pairs from before this step read as 0, the same value a new SyncPair starts with.
constexpr std::string_view kStep3 =
    "ALTER TABLE sync_pairs ADD COLUMN sync_interval_seconds INTEGER NOT NULL DEFAULT 0;";

// These columns are nullable and have no default, so existing pairs read as "not set" rather than
// as some chosen value.
constexpr std::string_view kStep4 = R"sql(
ALTER TABLE sync_pairs ADD COLUMN performance_profile TEXT;
ALTER TABLE sync_pairs ADD COLUMN custom_transfers INTEGER;
ALTER TABLE sync_pairs ADD COLUMN custom_checkers INTEGER;
ALTER TABLE sync_pairs ADD COLUMN custom_tps_limit INTEGER;
ALTER TABLE sync_pairs ADD COLUMN custom_bw_limit TEXT;
ALTER TABLE sync_pairs ADD COLUMN custom_buffer_size TEXT;
)sql";

// SQLite has no boolean type; the flag is stored as the integer 0 or 1. Both defaults equal the
// fallbacks in read_sync_pair.
constexpr std::string_view kStep5 = R"sql(
ALTER TABLE sync_pairs ADD COLUMN versioning_enabled BOOLEAN NOT NULL DEFAULT 0;
ALTER TABLE sync_pairs ADD COLUMN versioning_max_versions INTEGER NOT NULL DEFAULT 5;
)sql";

// What a batch was planned against: the folders the preview resolved (a
// single-file pair's folder is not derived again at execution) and each
// operation's modification time as listed or scanned, so execution can tell
// a target that changed after the preview.
constexpr std::string_view kStep6 = R"sql(
CREATE TABLE IF NOT EXISTS batch_plans (
    batch_id TEXT PRIMARY KEY,
    sync_pair_id TEXT NOT NULL REFERENCES sync_pairs(id) ON DELETE CASCADE,
    remote_fs TEXT NOT NULL,
    remote_path TEXT NOT NULL,
    local_path TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS operation_plans (
    operation_id TEXT PRIMARY KEY REFERENCES sync_operations(id) ON DELETE CASCADE,
    mod_time TEXT
);
)sql";

// The log is a separate database with its own numbering from 1. Its account and pair ids are plain
// text, since a foreign key cannot reach into another database file, and so events outlive the
// records they name.
constexpr std::string_view kLogsBase = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS activity_events (
    id TEXT PRIMARY KEY,
    timestamp TEXT NOT NULL DEFAULT (datetime('now')),
    level TEXT NOT NULL,
    category TEXT NOT NULL,
    account_id TEXT,
    sync_pair_id TEXT,
    title TEXT NOT NULL,
    detail TEXT,
    related_batch_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_events_timestamp ON activity_events(timestamp);
CREATE INDEX IF NOT EXISTS idx_events_level ON activity_events(level);
CREATE INDEX IF NOT EXISTS idx_events_account ON activity_events(account_id);
)sql";

// What an upload or a remote move found at its target when it was planned,
// so execution can tell a cloud file written after the preview: whether a
// file was there (NULL when the plan did not look), and its size, time and
// hash of the negotiated type.
constexpr std::string_view kStep7 = R"sql(
ALTER TABLE operation_plans ADD COLUMN remote_exists INTEGER;
ALTER TABLE operation_plans ADD COLUMN remote_size INTEGER;
ALTER TABLE operation_plans ADD COLUMN remote_mod_time TEXT;
ALTER TABLE operation_plans ADD COLUMN remote_hash TEXT;
)sql";

// The device each pair's local folder was on at its last successful sync: a
// folder that now sits on another device is a mount point whose disk is gone
// (or a different disk), whatever files it shows.
constexpr std::string_view kStep8 = R"sql(
CREATE TABLE IF NOT EXISTS root_devices (
    sync_pair_id TEXT PRIMARY KEY REFERENCES sync_pairs(id) ON DELETE CASCADE,
    local_path TEXT NOT NULL,
    device INTEGER NOT NULL,
    recorded_at TEXT NOT NULL
);
)sql";

// The program's temp files the preview came upon: the batch clears them
// without walking both trees a second time.
constexpr std::string_view kStep9 = R"sql(
CREATE TABLE IF NOT EXISTS plan_temp_files (
    batch_id TEXT NOT NULL REFERENCES batch_plans(batch_id) ON DELETE CASCADE,
    side TEXT NOT NULL,
    relative_path TEXT NOT NULL,
    mod_time TEXT
);
CREATE INDEX IF NOT EXISTS idx_plan_temp_files_batch ON plan_temp_files(batch_id);
)sql";

// Versions must ascend, because the runner takes the last entry as the newest. Order matters for
// the scripts too: steps 7 and 9 build on tables made in step 6. Add changes as a new step at the
// end; an edit to an old step does not reach databases that have already passed it.
constexpr MigrationStep kSyncStateSteps[] = {
    {1, kSyncStateBase}, {2, kStep2}, {3, kStep3}, {4, kStep4}, {5, kStep5},
    {6, kStep6},         {7, kStep7}, {8, kStep8}, {9, kStep9},
};
// Adding a step without raising the constant stops the build. Only the count is compared, so the
// numbers inside the entries need care of their own.
static_assert(std::size(kSyncStateSteps) == kSyncStateSchemaVersion);

constexpr MigrationStep kLogsSteps[] = {{1, kLogsBase}};
static_assert(std::size(kLogsSteps) == kLogsSchemaVersion);

}  // namespace

// The spans point at constant arrays with static lifetime, so callers may keep them.
std::span<const MigrationStep> sync_state_steps() { return kSyncStateSteps; }
std::span<const MigrationStep> logs_steps() { return kLogsSteps; }

// Gives 0 for a database without a version table, which makes every step due. Errors while looking
// for the table are returned to the caller.
DbResult<std::int64_t> get_schema_version(Connection& conn) {
  // Asking sqlite_master first lets a new database be recognised without preparing a query on a
  // table that is not there.
  auto exists_stmt = conn.prepare(
      "SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name='schema_version'");
  if (!exists_stmt) return sqlite_err(std::move(exists_stmt).error());
  auto has_row = exists_stmt->step();
  if (!has_row) return sqlite_err(std::move(has_row).error());
  if (!*has_row) {
    return sqlite_err(SqliteError{SQLITE_ERROR, SQLITE_ERROR, "Query returned no rows"});
  }
  auto exists = exists_stmt->read_bool(0);
  if (!exists) return sqlite_err(std::move(exists).error());
  if (!*exists) return std::int64_t{0};

  // An unreadable version counts as no version.
  auto stmt = conn.prepare("SELECT MAX(version) FROM schema_version");
  if (!stmt) return std::int64_t{0};
  auto row = stmt->step();
  if (!row || !*row) return std::int64_t{0};
  // MAX over an empty table still gives one row, holding NULL, so the value is read as optional.
  // The first star below opens the result, the second the optional.
  auto version = stmt->read_opt_i64(0);
  if (!version || !*version) return std::int64_t{0};
  return **version;
}

// Deleting before inserting keeps a single row. Call it inside a transaction: a stop between the
// two statements would otherwise leave an empty table, which reads as version 0. The table must
// already exist; step 1 creates it before this runs.
DbResult<void> set_schema_version(Connection& conn, std::int64_t version) {
  if (auto r = conn.execute("DELETE FROM schema_version"); !r) {
    return sqlite_err(std::move(r).error());
  }
  if (auto r = conn.execute("INSERT INTO schema_version (version) VALUES (?1)", {version}); !r) {
    return sqlite_err(std::move(r).error());
  }
  return ok();
}

DbResult<void> run_migrations_with(Connection& conn, std::span<const MigrationStep> steps) {
  if (steps.empty()) return ok();
  auto version = get_schema_version(conn);
  if (!version) return err(std::move(version).error());
  // A database newer than this list is accepted and left untouched: with 9 steps, a stored version
  // of 12 returns success here.
  if (*version >= steps.back().version) return ok();

  for (const MigrationStep& step : steps) {
    // With a stored version of 6, steps 1 to 6 are passed over without taking a lock and 7, 8 and
    // 9 go on.
    if (step.version <= *version) continue;
    // Immediate mode takes the write lock now rather than at the first write, so no other process
    // can change the version between the check below and the script.
    auto tx = Transaction::begin(conn, Transaction::Mode::Immediate);
    if (!tx) return sqlite_err(std::move(tx).error());
    // Under the write lock the stored version is the truth: another process
    // may have run this step since the first read.
    auto current = get_schema_version(conn);
    if (!current) return err(std::move(current).error());
    if (*current >= step.version) {
      // Nothing was written in this transaction; the commit just ends it and releases the lock
      // before the next step.
      if (auto c = tx->commit(); !c) return sqlite_err(std::move(c).error());
      continue;
    }
    if (auto r = conn.execute_batch(step.script); !r) {
      QV_ERROR(kTarget, "Schema step {} failed: {}", step.version, r.error().message);
      return sqlite_err(std::move(r).error());
    }
    // The number is written in the same transaction as the script. If they could land apart, a
    // crash between them would make the next start repeat the step, and a repeated ADD COLUMN
    // fails.
    if (auto r = set_schema_version(conn, step.version); !r) return r;
    if (auto c = tx->commit(); !c) return sqlite_err(std::move(c).error());
    // Logged after the commit, so the message stands for a step that is really stored.
    QV_INFO(kTarget, "Applied schema step {}", step.version);
  }
  return ok();
}

DbResult<void> run_migrations(Connection& conn) {
  return run_migrations_with(conn, sync_state_steps());
}

// The connection must be to the log database. Both databases name their version table alike, so on
// a sync-state database at version 9 this would return success at once, as 9 is past the log's
// single step, and create no log table.
DbResult<void> run_logs_migrations(Connection& conn) {
  return run_migrations_with(conn, logs_steps());
}

}  // namespace quorvane::db
