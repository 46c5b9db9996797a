#pragma once
// Archive retention: the dated day folders of the archive are removed once
// they are older than the user's "keep deleted files" period, at start and
// then once a day. Only folders whose names are archive days are touched;
// the version history and anything else under the root stay as they are.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "runtime/task.h"
#include "safety/trash_env.h"
#include "safety/trash_error.h"

namespace quorvane::db {
class DbPool;
}

namespace quorvane::safety {

// Days an archived file is kept when no usable value is stored.
inline constexpr std::int64_t kDefaultArchiveRetentionDays = 30;
inline constexpr std::string_view kArchiveRetentionDaysKey = "trashRetentionDays";
inline constexpr std::chrono::hours kArchivePrunePeriod{24};

// The stored retention in days; no row, other text or a value below 1 gives
// the default, so an odd value never empties the archive.
[[nodiscard]] std::int64_t read_archive_retention_days(const db::DbPool& db);

// Removes the day folders directly under `root` whose date lies more than
// `days` whole days before the local date of `now`; gives how many went.
// A missing root is an empty archive.
[[nodiscard]] Result<std::size_t, TrashError> prune_archive(const std::filesystem::path& root,
                                                            std::int64_t days, SysTime now);

struct ArchivePruneOptions {
  std::chrono::milliseconds period = kArchivePrunePeriod;
  TrashEnv::ClockFn now = TrashEnv{}.now;
};

// Prunes at once and then every period, reading the retention each time.
// Runs for ever (a cancelled wait ends it, which only tests do).
runtime::Task<void> prune_archive_loop(std::shared_ptr<db::DbPool> db, std::filesystem::path root,
                                       ArchivePruneOptions options = {});

}  // namespace quorvane::safety
