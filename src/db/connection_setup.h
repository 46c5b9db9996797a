#pragma once
// The set-up every pooled connection gets once, when the pool opens it.

#include <chrono>
#include <string_view>

#include "db/sqlite.h"

namespace quorvane::db {

// How long SQLite waits and retries on a locked database before it reports
// SQLITE_BUSY ("database is locked").
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// sync-state.db: write-ahead log, foreign keys on, small cache in memory.
struct SyncStateCustomizer {
  static constexpr std::string_view kName = "SyncStateCustomizer";
  std::chrono::milliseconds busy_timeout = kBusyTimeout;

  SqlResult<void> on_acquire(Connection& conn) const;
  [[nodiscard]] std::string_view debug_string() const { return kName; }
};

// logs.db: as above without foreign keys (it declares none).
struct LogsCustomizer {
  static constexpr std::string_view kName = "LogsCustomizer";
  std::chrono::milliseconds busy_timeout = kBusyTimeout;

  SqlResult<void> on_acquire(Connection& conn) const;
  [[nodiscard]] std::string_view debug_string() const { return kName; }
};

}  // namespace quorvane::db
