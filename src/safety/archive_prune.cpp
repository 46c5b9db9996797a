/*
 * Deletes the archive's dated folders once they fall behind the retention period. Each pass of the
 * loop reads the stored retention, turns it and the current time into a cut-off day name, and
 * removes the direct child folders whose names are real dates before it. A failed pass is logged
 * and the next one follows after the period.
 */
#include "safety/archive_prune.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "commands/preferences.h"
#include "db/db_pool.h"
#include "runtime/runtime.h"
#include "telemetry/log.h"

namespace quorvane::safety {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quorvane_lib::safety::archive_prune";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A real calendar date written "%Y-%m-%d", as local_day_name writes it.
bool is_day_name(std::string_view name) {
  // The length is tested first, so the fixed indexes here and below stay in range.
  if (name.size() != 10 || name[4] != '-' || name[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!is_digit(name[i])) return false;
  }
  const auto number = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (name[i] - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{std::chrono::year{number(0, 4)},
                                        std::chrono::month{static_cast<unsigned>(number(5, 2))},
                                        std::chrono::day{static_cast<unsigned>(number(8, 2))}};
  // Building the date accepts impossible parts without an error; ok() refuses them, so 2023-02-30
  // passes the digit test but fails here.
  return ymd.ok();
}

}  // namespace

std::int64_t read_archive_retention_days(const db::DbPool& db) {
  const commands::preferences::WholeNumber key{kArchiveRetentionDaysKey,
                                               kDefaultArchiveRetentionDays};
  const std::int64_t days = commands::preferences::read(db, key);
  // With 0 the cut-off would be today and all earlier day folders would go; a negative value would
  // put it in the future and take today's folder too.
  if (days < 1) {
    QV_WARN(kTarget, "{} = {} is below 1 day; keeping archived files for {} days",
            kArchiveRetentionDaysKey, days, kDefaultArchiveRetentionDays);
    return kDefaultArchiveRetentionDays;
  }
  return days;
}

Result<std::size_t, TrashError> prune_archive(const fs::path& root, std::int64_t days,
                                              SysTime now) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return std::size_t{0};
  // Day names sort as dates, so the oldest day kept is compared as text.
  // Every file of an older folder was archived more than `days` days ago.
  const std::string oldest_kept = local_day_name(now - std::chrono::days(days));

  fs::directory_iterator it(root, ec);
  if (ec) return err(TrashError::io(ec.value()));
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return err(TrashError::io(ec.value()));
    const std::string name = it->path().filename().string();
    // With 30 days on 2024-06-30 the cut-off is 2024-05-31: that folder stays and 2024-05-30 goes.
    if (!is_day_name(name) || name >= oldest_kept) continue;
    // A link or a file that only looks like a day is not the archive's own.
    std::error_code kind_ec;
    if (!fs::is_directory(it->symlink_status(kind_ec)) || kind_ec) continue;
    std::error_code rm_ec;
    fs::remove_all(it->path(), rm_ec);
    // One stubborn folder does not stop the pass; it is not counted, and a later pass tries it
    // again.
    if (rm_ec) {
      QV_WARN(kTarget, "Failed to remove archive folder {}: {}", it->path().string(),
              rm_ec.message());
      continue;
    }
    QV_INFO(kTarget, "Removed archive folder {} (kept for {} days)", name, days);
    ++removed;
  }
  return removed;
}

runtime::Task<void> prune_archive_loop(std::shared_ptr<db::DbPool> db, fs::path root,
                                       ArchivePruneOptions options) {
  for (;;) {
    // The references stay valid across the wait because the parameters live in the coroutine's
    // frame.
    auto pruned = co_await runtime::run_blocking([&db, &root, &options] {
      return prune_archive(root, read_archive_retention_days(*db), options.now());
    });
    if (!pruned) QV_WARN(kTarget, "Archive pruning failed: {}", pruned.error().to_string());
    co_await runtime::sleep_for(options.period);
  }
}

}  // namespace quorvane::safety
