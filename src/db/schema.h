#pragma once
// The tables of sync-state.db and logs.db and how each file is brought to its
// current schema. Each file records its version in its own schema_version.

#include <cstdint>
#include <span>
#include <string_view>

#include "db/error.h"
#include "db/sqlite.h"

namespace quorvane::db {

inline constexpr std::int64_t kSyncStateSchemaVersion = 9;
inline constexpr std::int64_t kLogsSchemaVersion = 1;

// One schema step: the script that takes a file from version - 1 to version.
struct MigrationStep {
  std::int64_t version;
  std::string_view script;
};

[[nodiscard]] std::span<const MigrationStep> sync_state_steps();
[[nodiscard]] std::span<const MigrationStep> logs_steps();

// 0 when the table is missing, empty or unreadable. Only the table-exists
// query reports an error.
[[nodiscard]] DbResult<std::int64_t> get_schema_version(Connection& conn);
// Rewrites the single version row.
DbResult<void> set_schema_version(Connection& conn, std::int64_t version);

// Brings sync-state.db to kSyncStateSchemaVersion.
DbResult<void> run_migrations(Connection& conn);
// Brings logs.db to kLogsSchemaVersion.
DbResult<void> run_logs_migrations(Connection& conn);

// Runs every step above the stored version, in order. Each step and its
// version write form one BEGIN IMMEDIATE transaction that re-reads the
// version first: a crash or a failing statement leaves the step wholly
// undone, and a second process migrating the same file at the same moment
// waits for the first and then skips what it already did. A stored version
// at or above the last step is left as it is.
DbResult<void> run_migrations_with(Connection& conn, std::span<const MigrationStep> steps);

}  // namespace quorvane::db
