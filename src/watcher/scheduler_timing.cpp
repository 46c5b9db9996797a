/*
 * Works out when a pair is due and when the worker counts as idle, from times and settings passed
 * in, so it keeps no state of its own. Real durations become whole scheduler seconds first, and
 * the comparisons are then made on unsigned integers, with each subtraction guarded against
 * wrapping. The labels and the stored interval are read from the database.
 */
#include "watcher/scheduler_timing.h"

#include <fmt/format.h>

#include <algorithm>

#include "commands/preferences.h"
#include "db/db_pool.h"
#include "watcher/path_text.h"

namespace quorvane::watcher::scheduler {

std::uint64_t whole_seconds(SchedulerClock::duration d, std::chrono::milliseconds second) {
  // Besides negative spans, this keeps a zero `second` from reaching the division below.
  if (d <= SchedulerClock::duration::zero() || second <= std::chrono::milliseconds::zero()) {
    return 0;
  }
  return static_cast<std::uint64_t>(d / second);
}

SchedulerClock::duration to_duration(std::uint64_t secs, std::chrono::milliseconds second) {
  // Far beyond any wait the loop makes; keeps the product in range.
  constexpr std::uint64_t kCap = 100ULL * 365 * 24 * 60 * 60;
  // With a 1000 ms second the cap is 3,153,600,000 s, about 3.15e18 ns, which still fits a signed
  // 64-bit nanosecond count.
  return std::chrono::duration_cast<SchedulerClock::duration>(
      second * static_cast<std::int64_t>(std::min(secs, kCap)));
}

std::uint64_t global_interval_secs(std::optional<std::int64_t> remote_check_ms,
                                   std::optional<std::int64_t> sync_interval_secs) {
  return static_cast<std::uint64_t>(
      commands::preferences::scheduler_interval_secs(remote_check_ms, sync_interval_secs));
}

std::uint64_t global_interval_secs(const db::DbPool& db) {
  return static_cast<std::uint64_t>(commands::preferences::read_scheduler_interval_secs(db));
}

std::uint64_t idle_threshold_secs(std::uint64_t global_interval) {
  // Compared before subtracting because the type is unsigned. A global interval of 300 gives 295,
  // held to 90; 60 gives 55; 10 gives 5, raised to 15.
  const std::uint64_t less_margin =
      global_interval > kIdleMarginSecs ? global_interval - kIdleMarginSecs : 0;
  return std::min(std::max(less_margin, kIdleFloorSecs), kIdleCeilingSecs);
}

std::uint64_t effective_interval_secs(std::int64_t pair_interval, std::uint64_t global_interval) {
  // The test comes before the cast, which would turn -1 into an enormous interval.
  return pair_interval >= 1 ? static_cast<std::uint64_t>(pair_interval) : global_interval;
}

DueCheck due_check(std::optional<SchedulerTime> last_run, std::uint64_t interval, SchedulerTime now,
                   std::chrono::milliseconds second) {
  if (!last_run) return DueCheck{true, 0};
  const std::uint64_t elapsed = whole_seconds(now - *last_run, second);
  if (elapsed >= interval) return DueCheck{true, 0};
  // Cannot wrap, as elapsed is below interval here. With an interval of 300 and 299.9 s gone,
  // elapsed is 299 and the wait is 1.
  return DueCheck{false, std::max(interval - elapsed, kMinRemainingSecs)};
}

bool idle_stop_due(std::optional<std::uint64_t> idle_secs, std::uint64_t threshold,
                   std::uint32_t in_flight) {
  // Without an idle time there is no stop, however low the threshold.
  return idle_secs && *idle_secs >= threshold && in_flight == 0;
}

std::string pair_label(const db::SyncPair& pair, const db::DbPool& db) {
  const std::string_view name = file_name(pair.local_path);
  std::string label = name.empty() ? pair.id : lossy_utf8(name);
  // Both layers are checked: the lookup can fail, or succeed and find no account. Either way the
  // plain label stands.
  if (auto account = db.get_account(pair.account_id); account && account->has_value()) {
    const std::string& account_name = (*account)->name;
    if (!account_name.empty()) label = fmt::format("{} ({})", label, account_name);
  }
  return label;
}

std::string pair_label(std::string_view pair_id, const db::DbPool& db) {
  auto pair = db.get_sync_pair(pair_id);
  if (!pair || !pair->has_value()) return std::string(pair_id);
  return pair_label(**pair, db);
}

}  // namespace quorvane::watcher::scheduler
