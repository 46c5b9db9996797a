#pragma once
// Database files that SQLite cannot read at all (not a database, or a
// damaged first page): found before the pools open them, which would
// otherwise retry until their wait runs out, and kept aside when they may be
// replaced.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "db/error.h"
#include "db/sqlite.h"

namespace quorvane::db {

// The engine's error when the existing file at `path` cannot be read as a
// database; nothing for a sound file, a missing one, or any other failure
// (those show where the pool opens the file).
[[nodiscard]] std::optional<SqliteError> unreadable_database(const std::filesystem::path& path);

// True for the error of a database file that cannot be read as one.
[[nodiscard]] bool is_damaged_database(const DbError& error);

// Renames `path` (and its -wal and -shm files) to "<name>.damaged-<UTC time>"
// beside it, never over an earlier kept file; gives the new path.
[[nodiscard]] Result<std::filesystem::path> set_aside_damaged(const std::filesystem::path& path);

}  // namespace quorvane::db
