/*
 * Closes batches left incomplete in the store by marking their unfinished rows as failed. For each
 * batch it loads the rows, tries to take the lock of their pair when a data folder is known, and
 * then picks the message from the mix of row statuses. A batch whose pair is locked by another
 * process is left untouched. Errors are confined to the batch or row they concern, except that a
 * failure to list the batches ends the pass.
 */
#include "watchdog/recovery.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "db/db_pool.h"
#include "platform/pair_lock.h"
#include "telemetry/log.h"

namespace quorvane::watchdog::monitor {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::watchdog::monitor";
constexpr std::string_view kPlanned = "planned";
constexpr std::string_view kInProgress = "in_progress";
constexpr std::string_view kFailed = "failed";

std::int64_t age_secs(const std::string& created_at, rfc3339::SysTime now) {
  auto created = rfc3339::parse(created_at);
  // An unreadable timestamp counts as the greatest possible age, so the batch is reported as
  // orphaned and not as recent.
  if (!created) return std::numeric_limits<std::int64_t>::max();
  return std::chrono::duration_cast<std::chrono::seconds>(now - *created).count();
}

// Marks the rows whose status is one of `from`; a single failed update is
// dropped so the others still close.
void fail_rows(const db::DbPool& db, const std::vector<db::SyncOperation>& rows,
               std::initializer_list<std::string_view> from, std::string_view message) {
  const std::optional<std::string> text{std::string(message)};
  for (const auto& row : rows) {
    // Rows with any other status keep it, so work that already finished is not turned into a
    // failure.
    if (std::find(from.begin(), from.end(), row.status) == from.end()) continue;
    (void)db.update_operation_status(row.id, kFailed, text);
  }
}

// Expects at least one row: all_of() is true for an empty list, and front() would then be invalid.
// The caller skips empty batches.
void close_batch(const db::DbPool& db, const std::string& batch_id,
                 const std::vector<db::SyncOperation>& rows, rfc3339::SysTime now) {
  const bool all_planned =
      std::all_of(rows.begin(), rows.end(), [](const auto& r) { return r.status == kPlanned; });
  if (all_planned) {
    const std::int64_t age = age_secs(rows.front().created_at, now);
    // The age changes only the log line and its level; both kinds of preview are cancelled alike.
    // A creation time in the future gives a negative age and counts as recent.
    if (age > kPreviewAgeThresholdSecs) {
      QV_INFO(kTarget, "Discarding orphaned preview batch {} (age {}s \u2014 never executed)",
              batch_id, age);
    } else {
      QV_WARN(kTarget, "Discarding recent unexecuted preview batch {} (age {}s)", batch_id, age);
    }
    fail_rows(db, rows, {kPlanned}, kPreviewCancelledMessage);
    return;
  }
  const bool in_progress =
      std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r.status == kInProgress; });
  if (in_progress) {
    QV_WARN(kTarget, "Found in-progress batch from crash: {}", batch_id);
    // Planned rows are closed together with the running ones, as nothing in the interrupted batch
    // will go on to execute them.
    fail_rows(db, rows, {kPlanned, kInProgress}, kInterruptedMessage);
    return;
  }
  // Reached when no row is in progress and at least one is past planning. With one finished row
  // and two planned ones, only those two are marked.
  QV_WARN(kTarget, "Found partially-complete batch: {}", batch_id);
  fail_rows(db, rows, {kPlanned}, kOrphanedMessage);
}

}  // namespace

RecoverySummary recover_incomplete_batches(const MonitorConfig& config) {
  // The time is taken once, so all batches of a pass are aged against the same instant.
  return recover_incomplete_batches(config, rfc3339::now());
}

RecoverySummary recover_incomplete_batches(const MonitorConfig& config, rfc3339::SysTime now) {
  RecoverySummary summary;
  const db::DbPool& db = *config.db;
  auto ids = db.get_incomplete_batch_ids();
  if (!ids) {
    QV_ERROR(kTarget, "Failed to check for incomplete batches: {}", ids.error().to_string());
    return summary;
  }
  // Set before the loop, so it also counts batches that are skipped below.
  summary.batches_found = ids->size();
  for (const std::string& batch_id : *ids) {
    auto rows = db.get_batch_operations(batch_id);
    // A batch whose rows cannot be read, or that has none, is passed over without any change.
    if (!rows || rows->empty()) continue;
    // Held for as long as the rows are being closed, so the holder of the
    // pair cannot start on this batch halfway through.
    std::optional<platform::pair_lock::PairLock> lock;
    if (config.data_dir) {
      // The first row's pair stands for the whole batch.
      const std::string& pair_id = rows->front().sync_pair_id;
      auto taken = platform::pair_lock::PairLock::try_acquire(*config.data_dir, pair_id);
      // Two layers: an outer error means the lock could not be checked, while an empty inner value
      // means another process holds it. Only the second leaves the batch alone; after an error it
      // is closed without a lock.
      if (taken && !*taken) {
        QV_INFO(kTarget, "Leaving batch {} alone: another process is running pair {}", batch_id,
                pair_id);
        ++summary.skipped_locked;
        continue;
      }
      if (!taken) {
        QV_WARN(kTarget, "Could not check the lock of pair {}: {}", pair_id, taken.error());
      } else {
        lock = std::move(*taken);
      }
    }
    close_batch(db, batch_id, *rows, now);
  }
  if (!ids->empty()) {
    QV_INFO(kTarget, "Recovered {} incomplete batch(es) on startup", ids->size());
  }
  return summary;
}

}  // namespace quorvane::watchdog::monitor
